#include "dispatcher.hpp"
#include "recording_shell.hpp"

#include <future>

namespace quorvane::gui {
namespace {

using namespace testing;

class DispatcherTest : public ::testing::Test {
  protected:
    rt::Runtime rt{2};
    std::shared_ptr<RecordingShell> shell = std::make_shared<RecordingShell>(rt.executor());
    SharedState state = std::make_shared<AppState>(rt.executor(), InitialState{});
    Dispatcher dispatcher{shell, state};

    CommandReply call(const std::string& name, const std::string& args) {
        std::promise<CommandReply> p;
        auto f = p.get_future();
        dispatcher.dispatch(name, nlohmann::json::parse(args),
                            [&p](CommandReply r) { p.set_value(std::move(r)); });
        if (f.wait_for(10s) != std::future_status::ready) {
            ADD_FAILURE() << name << " did not reply";
            std::abort();
        }
        return f.get();
    }
};

TEST_F(DispatcherTest, RefusedBeforeAnyHandlerRuns) {
    struct Case {
        const char* name;
        const char* args;
        const char* error;
    };
    const Case cases[] = {
        {"no_such_command", "{}", R"(unknown command "no_such_command")"},
        {"connect", R"({"depth":20})", R"(invalid args for command "connect": missing "symbol")"},
        {"connect", R"({"symbol":"ABAT","depth":-1})",
         R"(invalid args for command "connect": "depth" must be an unsigned integer)"},
        {"connect", R"({"symbol":"ABAT","depth":12.5})",
         R"(invalid args for command "connect": "depth" must be an unsigned integer)"},
        {"connect", R"({"symbol":"ABAT","depth":1e30})",
         R"(invalid args for command "connect": "depth" must be an unsigned integer)"},
        {"connect", R"({"symbol":7,"depth":20})",
         R"(invalid args for command "connect": "symbol" must be a string)"},
        {"set_depth", R"([20])",
         R"(invalid args for command "set_depth": arguments must be an object)"},
        {"set_stats_visible", R"({"visible":"yes"})",
         R"(invalid args for command "set_stats_visible": "visible" must be a boolean)"},
        {"save_settings",
         R"({"remote":"","apiKey":"","protocol":"ws","quicUrl":"","tunnelQuicUrl":""})",
         R"(invalid args for command "save_settings": missing "tunnelIbkrHost")"},
        {"save_settings",
         R"({"remote":"","api_key":"","protocol":"ws","quicUrl":"","tunnelQuicUrl":"","tunnelIbkrHost":""})",
         R"(invalid args for command "save_settings": missing "apiKey")"},
    };
    for (const auto& c : cases) {
        auto r = call(c.name, c.args);
        ASSERT_FALSE(r) << c.name << " " << c.args;
        EXPECT_EQ(r.error().text, c.error);
    }
    // Nothing ran: no event, the depth as it was.
    EXPECT_TRUE(shell->events().empty());
    auto st = call("get_state", "null");
    ASSERT_TRUE(st);
    EXPECT_EQ((*st)["depth"], 10);
}

TEST_F(DispatcherTest, CommandsReplyThroughTheirCallback) {
    // get_version answers on the caller's thread, before dispatch returns.
    bool answered = false;
    dispatcher.dispatch("get_version", nlohmann::json::object(), [&](CommandReply r) {
        answered = true;
        EXPECT_EQ(r->dump(), "\"0.9.80 (56a9513a)\"");
    });
    EXPECT_TRUE(answered);

    auto r = call("set_stats_visible", R"({"visible":false})");
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->is_null());
    auto huge = call("set_depth", R"({"depth":18446744073709551615})");
    ASSERT_TRUE(huge);
    auto st = call("get_state", "{}");
    EXPECT_EQ((*st)["stats_visible"], false);
    EXPECT_EQ((*st)["depth"], 18446744073709551615ull);
    EXPECT_TRUE(dispatcher.wait_idle(5s));
}

}  // namespace
}  // namespace quorvane::gui
