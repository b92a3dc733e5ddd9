/*
 * Sends commands to a Dispatcher built on a recording shell and a fresh application state, and
 * checks the replies and what was left changed. Ordinary commands go through call, which blocks
 * until the reply is there; the test of stop dispatches directly, because its command is stuck and
 * call would abort the run. The secret-store tests steer the program through HOME, XDG_CONFIG_HOME
 * and the session bus address, which are process-wide, so they must not run beside other tests in
 * the same process.
 */
#include "dispatcher.hpp"
#include "gui_test_support.hpp"
#include "recording_shell.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

namespace quorvane::gui {
namespace {

using namespace testing;

class DispatcherTest : public ::testing::Test {
  protected:
    // Declared first and so destroyed last: the shell and the state are built on its executor, and
    // the dispatcher holds both.
    rt::Runtime rt{2};
    std::shared_ptr<RecordingShell> shell = std::make_shared<RecordingShell>(rt.executor());
    SharedState state = std::make_shared<AppState>(rt.executor(), InitialState{});
    Dispatcher dispatcher{shell, state};

    CommandReply call(const std::string& name, const std::string& args) {
        return call_command(dispatcher, name, args);
    }
};

// Each row is refused for its name or its arguments, and the exact text is compared because it is
// what the caller gets to read.
TEST_F(DispatcherTest, RefusedBeforeAnyHandlerRuns) {
    struct Case {
        const char* name;
        const char* args;
        const char* error;
    };
    // The depth rows cover a negative number, a fraction and a number far beyond 64 bits, which
    // the JSON parser holds as a double. In the last row the key is spelled api_key instead of
    // apiKey, which counts as missing.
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
        {"get_protocol", R"({})", R"(invalid args for command "get_protocol": missing "protocol")"},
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
    // A command without parameters takes null as its arguments as well as an empty object.
    auto st = call("get_state", "null");
    ASSERT_TRUE(st);
    // 10 is the depth of a default InitialState; a connect or set_depth that had run would show
    // another value.
    EXPECT_EQ((*st)["depth"], 10);
}

TEST_F(DispatcherTest, CommandsReplyThroughTheirCallback) {
    // get_version answers on the caller's thread, before dispatch returns.
    bool answered = false;
    // The callback may capture a local by reference because the reply comes before dispatch
    // returns.
    dispatcher.dispatch("get_version", nlohmann::json::object(), [&](CommandReply r) {
        answered = true;
        EXPECT_EQ(r->dump(), "\"0.9.80 (56a9513a)\"");
    });
    EXPECT_TRUE(answered);

    auto r = call("set_stats_visible", R"({"visible":false})");
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->is_null());
    // The protocol a setting runs, as the page shows it.
    for (const auto& [setting, runs] : std::vector<std::pair<std::string, std::string>>{
             {"quic", "quic"}, {"quic-tunnel", "quic-tunnel"}, {"ws", "ws"}, {"SOMETHING", "ws"}}) {
        // A setting that is not known is not refused here: SOMETHING runs as ws, the same as the
        // ws setting itself.
        auto p = call("get_protocol", nlohmann::json{{"protocol", setting}}.dump());
        ASSERT_TRUE(p) << setting;
        EXPECT_EQ(*p, runs) << setting;
    }
    // The largest 64-bit unsigned value, 2^64 - 1. Passing through a double would round it to
    // 2^64, so the exact number in the state below shows that it stayed an integer all the way.
    auto huge = call("set_depth", R"({"depth":18446744073709551615})");
    ASSERT_TRUE(huge);
    auto st = call("get_state", "{}");
    EXPECT_EQ((*st)["stats_visible"], false);
    EXPECT_EQ((*st)["depth"], 18446744073709551615ull);
    EXPECT_TRUE(dispatcher.wait_idle(5s));
}

// A handler that throws (a library's exception nobody foresaw) still answers its caller, once.
TEST_F(DispatcherTest, AFailureNobodyForesawStillAnswers) {
    std::vector<CommandReply> replies;
    // run_on drives run_and_reply to its end, so the replies can be counted straight afterwards
    // without waiting.
    quorvane::testing::run_on(
        rt, run_and_reply(
                "open_recording",
                []() -> boost::asio::awaitable<CommandReply> {
                    // The co_return below is not reached, but it makes the lambda a coroutine. The
                    // exception is therefore raised when the awaitable runs inside run_and_reply,
                    // not while its argument is being built.
                    throw std::runtime_error("[json.exception.type_error.302] type must be string");
                    co_return Json(nullptr);
                }(),
                [&](CommandReply r) { replies.push_back(std::move(r)); }));
    ASSERT_EQ(replies.size(), 1u);
    ASSERT_FALSE(replies[0]);
    EXPECT_EQ(replies[0].error().text,
              "open_recording failed: [json.exception.type_error.302] type must be string");
    // A recording header of the wrong types is refused with the file named, never a hang.
    const std::string path = ::testing::TempDir() + "bad_types_" + std::to_string(::getpid());
    // The temporary stream closes the file at the end of this statement, so the content is on disk
    // before the command opens it.
    std::ofstream(path) << "{\"format\":1}\n";
    auto r = call("open_recording", nlohmann::json{{"path", path}}.dump());
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text.find(path), std::string::npos) << r.error().text;
    EXPECT_NE(r.error().text.find("not a recording (byte 0"), std::string::npos) << r.error().text;
    std::filesystem::remove(path);
}

// A session bus that takes connections and never says a word: a secret-store call on it blocks,
// as one does behind a locked keyring's unanswered prompt. Closing it ends the blocked call.
class SilentBus {
  public:
    SilentBus() {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path_.c_str());
        ::unlink(path_.c_str());
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        // Listening starts before the constructor returns, so a client given the address can
        // connect at once, even before the thread reaches accept.
        EXPECT_EQ(::listen(fd_, 4), 0);
        acceptor_ = std::thread([this] {
            for (;;) {
                // Blocks until a client comes or the destructor shuts the socket down; the failed
                // accept is what ends the thread.
                const int c = ::accept(fd_, nullptr, nullptr);
                if (c < 0) return;
                // Kept open without an answer. Closing it would give the client an error at once
                // instead of the silence the test needs.
                held_.push_back(c);
                ++accepted_;
            }
        });
    }
    ~SilentBus() {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        // After the join no other thread touches held_, so it can be walked without a lock.
        acceptor_.join();
        for (int c : held_) ::close(c);
        ::unlink(path_.c_str());
    }
    std::string address() const { return "unix:path=" + path_; }
    int accepted() const { return accepted_; }

  private:
    std::string path_ = ::testing::TempDir() + "silent_bus_" + std::to_string(::getpid());
    int fd_ = -1;
    std::thread acceptor_;
    std::vector<int> held_;
    // Atomic because the test thread reads it while the acceptor thread counts.
    std::atomic<int> accepted_{0};
};

TEST_F(DispatcherTest, StopAbandonsACommandStuckInTheSecretStoreInsteadOfWaitingForIt) {
    const auto home = std::filesystem::path(::testing::TempDir()) /
                      ("dispatcher_home_" + std::to_string(::getpid()));
    std::filesystem::create_directories(home);
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    // Declared outside the scope of the bus, so that the result can be checked after the blocked
    // call has been released.
    std::vector<std::string> abandoned;
    {
        SilentBus bus;
        ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
        // The key is not empty, which sends the command to the secret store and so to the silent
        // bus.
        dispatcher.dispatch(
            "save_settings",
            nlohmann::json::parse(R"({"remote":"","apiKey":"k","protocol":"ws",)"
                                  R"("quicUrl":"","tunnelQuicUrl":"","tunnelIbkrHost":""})"),
            [](CommandReply) {});
        // A connection on the bus shows that the command has got as far as the store. Stopping
        // before that would not test a stuck call.
        ASSERT_TRUE(eventually([&] { return bus.accepted() > 0; }));
        // The call cannot finish while the bus is silent, so stop has to give up after 300 ms and
        // name what it left behind.
        abandoned = dispatcher.stop(std::chrono::milliseconds(300));
        // Leaving the scope closes the bus, which ends the blocked call and lets the runtime go.
    }
    EXPECT_EQ(abandoned, std::vector<std::string>{"command save_settings"});
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    ::unsetenv("XDG_CONFIG_HOME");
    std::filesystem::remove_all(home);
}

// No secret store: the settings are saved all the same, the key is in force for the run, and the
// reply says that the store refused it, so that the user is told.
TEST_F(DispatcherTest, AKeyTheSecretStoreRefusesIsSaidInTheReply) {
    const auto home = std::filesystem::path(::testing::TempDir()) /
                      ("dispatcher_nokeyring_" + std::to_string(::getpid()));
    std::filesystem::create_directories(home);
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
    const std::string args = R"({"remote":"wss://r/api/ws/l2","apiKey":"k","protocol":"ws",)"
                             R"("quicUrl":"","tunnelQuicUrl":"","tunnelIbkrHost":""})";
    auto stored = call("save_settings", args);
    ASSERT_TRUE(stored) << stored.error().text;
    // A refused key is not a failed command: the reply is a success whose object carries
    // keyring_error, while a save with nothing to report replies null, as the last call here
    // shows.
    ASSERT_TRUE(stored->is_object()) << stored->dump();
    EXPECT_FALSE((*stored)["keyring_error"].get<std::string>().empty());
    EXPECT_TRUE(std::filesystem::exists(home / "config/quorvane-gui/settings.json"));
    // The settings file alone is not enough; the running state must hold the key too, since the
    // store did not take it.
    EXPECT_EQ((*call("get_settings", "{}"))["api_key"], "k") << "in force for this run";
    // Removing the key from a store that is not there loses nothing: no complaint.
    auto removed = call("save_settings", R"({"remote":"","apiKey":"","protocol":"ws",)"
                                         R"("quicUrl":"","tunnelQuicUrl":"","tunnelIbkrHost":""})");
    ASSERT_TRUE(removed);
    EXPECT_TRUE(removed->is_null()) << removed->dump();
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    ::unsetenv("XDG_CONFIG_HOME");
    std::filesystem::remove_all(home);
}

}  // namespace
}  // namespace quorvane::gui
