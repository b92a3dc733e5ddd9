// The API key in a real Secret Service (run under scripts/with-secret-service).
#include "keyring.hpp"
#include "child_process.hpp"
#include "commands.hpp"
#include "recording_shell.hpp"
#include "settings.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace quorvane::gui {
namespace {

using namespace testing;
namespace fs = std::filesystem;
namespace asio = boost::asio;

std::string slurp(const fs::path& p) {
    std::ifstream f(p);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

class KeyringTest : public ::testing::Test {
  protected:
    fs::path home =
        fs::path(::testing::TempDir()) / ("quorvane_keyring_" + std::to_string(::getpid()));
    // The store outlives a test run, so a key left by an earlier one is removed here. The result
    // is ignored because there may be none.
    void SetUp() override {
        fs::remove_all(home);
        fs::create_directories(home);
        ::setenv("HOME", home.c_str(), 1);
        ::unsetenv("XDG_CONFIG_HOME");
        (void)keyring::remove();
    }
    void TearDown() override {
        (void)keyring::remove();
        fs::remove_all(home);
    }
};

TEST_F(KeyringTest, StoreReadDelete) {
    ASSERT_FALSE(keyring::get());
    ASSERT_TRUE(keyring::set("k-1 & ünïcode"));
    EXPECT_EQ(keyring::get().value(), "k-1 & ünïcode");
    // Setting a key again replaces the first one, so a single removal leaves the store empty.
    ASSERT_TRUE(keyring::set("k-2"));
    EXPECT_EQ(keyring::get().value(), "k-2");
    ASSERT_TRUE(keyring::remove());
    EXPECT_FALSE(keyring::get());
}

TEST_F(KeyringTest, AKeyFoundInALegacyFileMovesToTheStore) {
    fs::create_directories(home / ".config/marlowick");
    std::ofstream(home / ".config/marlowick/quorvane-gui.json")
        << R"({"api_key": "from-file", "protocol": "ws", "depth": 30})";
    // Loading does the move itself: it reads the old file, puts the key into the store and writes
    // the new settings file.
    const auto s = SavedSettings::load();
    // The loaded settings do not carry the key, which from now on is found only in the store. The
    // depth from the same file is kept.
    EXPECT_FALSE(s.api_key);
    EXPECT_EQ(s.depth, 30u);
    EXPECT_EQ(keyring::get().value(), "from-file");
    const auto written = slurp(*SavedSettings::config_path());
    // The field stays in the new file as null, and the search below makes sure that the key itself
    // appears nowhere in it.
    EXPECT_NE(written.find(R"("api_key": null)"), std::string::npos) << written;
    EXPECT_EQ(written.find("from-file"), std::string::npos);
}

TEST_F(KeyringTest, SaveSettingsStoresAndDeletesTheKey) {
    rt::Runtime rt{2};
    auto shell = std::make_shared<RecordingShell>(rt.executor());
    auto state = std::make_shared<AppState>(rt.executor(), InitialState{});
    auto call = [&](asio::awaitable<commands::Reply> cmd) {
        // On an exception co_spawn passes a default-constructed result along, which an optional
        // always has, whatever the reply type offers. The command comes in as a parameter because
        // a parameter lives in the coroutine's frame, while a capture would die with the lambda.
        auto wrapped = [](asio::awaitable<commands::Reply> c)
            -> asio::awaitable<std::optional<commands::Reply>> { co_return co_await std::move(c); };
        // Blocks the test thread until the command is done, while the runtime's own threads run
        // it.
        return *asio::co_spawn(asio::make_strand(rt.executor()), wrapped(std::move(cmd)),
                               asio::use_future)
                    .get();
    };
    commands::NewSettings with_key{"wss://r/api/ws/l2", "the-key",    "ws",
                                   "quic://r:1",        "quic://r:2", ""};
    ASSERT_TRUE(call(commands::save_settings(shell, state, with_key)));
    EXPECT_EQ(keyring::get().value(), "the-key");
    // The key must be in the store and not in the file, yet get_settings still returns it to the
    // page.
    EXPECT_EQ(slurp(*SavedSettings::config_path()).find("the-key"), std::string::npos);
    EXPECT_EQ((*call(commands::get_settings(state)))["api_key"], "the-key");

    auto without_key = with_key;
    // An empty key means deletion: the store must then hold no entry at all, not an empty one.
    without_key.api_key = "";
    ASSERT_TRUE(call(commands::save_settings(shell, state, without_key)));
    EXPECT_FALSE(keyring::get());
    EXPECT_EQ((*call(commands::get_settings(state)))["api_key"], "");
}

TEST_F(KeyringTest, SettingsAndKeySurviveARestart) {
    const std::map<std::string, std::string> env{{"HOME", home.string()}, {"NO_COLOR", "1"}};
    {
        ChildProcess p(QUORVANE_HEADLESS_PATH, {}, env);
        p.write_line(
            R"({"id":1,"cmd":"save_settings","args":{"remote":"ws://127.0.0.1:9/api/ws/l2","apiKey":"kept","protocol":"ws","quicUrl":"quic://127.0.0.1:9","tunnelQuicUrl":"quic://127.0.0.1:10","tunnelIbkrHost":"gw:4001"}})");
        p.write_line(R"({"id":2,"cmd":"set_depth","args":{"depth":44}})");
        // The input is closed without reading a reply. Both commands already wait in the pipe, and
        // the program must finish them before it exits.
        p.close_stdin();
        EXPECT_EQ(p.wait(15s), 0);
    }
    // The key on the command line must lose against the stored one, so the settings below have to
    // show "kept".
    ChildProcess p(QUORVANE_HEADLESS_PATH, {"--api-key", "ignored-when-stored"}, env);
    p.write_line(R"({"id":3,"cmd":"get_settings"})");
    p.write_line(R"({"id":4,"cmd":"get_state"})");
    std::map<int, nlohmann::json> replies;
    while (replies.size() < 2) {
        auto line = p.read_line(10s);
        ASSERT_TRUE(line);
        auto j = nlohmann::json::parse(*line);
        // Events share the output with the replies but have no id, so they are skipped. The map
        // makes the order of the two replies irrelevant.
        if (j.contains("id")) replies[j["id"].get<int>()] = j["ok"];
    }
    EXPECT_EQ(
        replies[3],
        nlohmann::json::parse(
            R"({"remote":"ws://127.0.0.1:9/api/ws/l2","api_key":"kept","protocol":"ws","quic_url":"quic://127.0.0.1:9","tunnel_quic_url":"quic://127.0.0.1:10","tunnel_ibkr_host":"gw:4001"})"));
    EXPECT_EQ(replies[4]["depth"], 44);
    p.close_stdin();
    EXPECT_EQ(p.wait(15s), 0);
}

}  // namespace
}  // namespace quorvane::gui
