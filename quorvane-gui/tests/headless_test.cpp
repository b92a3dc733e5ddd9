// quorvane-headless as a program: the line protocol, start-up from the command line and the
// saved settings, the end of input and SIGTERM, and what survives a restart.
#include "child_process.hpp"
#include "keyring.hpp"
#include "quorvane/core/recording.hpp"
#include "quorvane/devkit/relay_sim.hpp"
#include "quorvane/devkit/test_support.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>

namespace quorvane::gui {
namespace {

using namespace testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

class HeadlessTest : public ::testing::Test {
  protected:
    rt::Runtime rt{1};
    std::unique_ptr<relay_sim::RelaySim> sim;
    fs::path home =
        fs::path(::testing::TempDir()) / ("quorvane_headless_" + std::to_string(::getpid()));

    void SetUp() override {
        fs::remove_all(home);
        fs::create_directories(home);
        relay_sim::Config cfg;
        cfg.rate = 500;
        cfg.api_key = "s3cret&key";
        auto s = relay_sim::RelaySim::start(rt.executor(), cfg);
        ASSERT_TRUE(s) << s.error().text;
        sim = std::move(*s);
    }
    void TearDown() override {
        sim->stop();
        fs::remove_all(home);
    }
    std::unique_ptr<ChildProcess> start(const std::vector<std::string>& args) {
        std::map<std::string, std::string> env{{"HOME", home.string()},
                                               {"XDG_CONFIG_HOME", (home / "config").string()},
                                               {"NO_COLOR", "1"}};
        return std::make_unique<ChildProcess>(QUORVANE_HEADLESS_PATH, args, env);
    }
    // Reads lines until one satisfies `want`; returns it.
    static std::optional<nlohmann::ordered_json> until(
        ChildProcess& p, const std::function<bool(const nlohmann::ordered_json&)>& want,
        std::chrono::milliseconds limit = 10s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            auto line = p.read_line(std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now()));
            if (!line) break;
            auto j = nlohmann::ordered_json::parse(*line, nullptr, false);
            EXPECT_FALSE(j.is_discarded()) << "not one JSON object per line: " << *line;
            if (!j.is_discarded() && want(j)) return j;
        }
        return std::nullopt;
    }
    static auto event(const std::string& name) {
        return [name](const nlohmann::ordered_json& j) { return j.value("event", "") == name; };
    }
    static auto reply(int id) {
        return [id](const nlohmann::ordered_json& j) { return j.contains("id") && j["id"] == id; };
    }
};

TEST_F(HeadlessTest, AutoConnectsStreamsAndEndsWithItsInput) {
    auto p = start({"--protocol", "ws", "--remote", sim->ws_url(), "--api-key", "s3cret&key",
                    "--depth", "12", " abat "});
    auto title = until(*p, event("window-title"));
    ASSERT_TRUE(title);
    EXPECT_EQ((*title)["payload"], "mwL2");
    auto status = until(*p, event("connection-status"));
    ASSERT_TRUE(status);
    EXPECT_EQ(
        status->dump(),
        R"({"event":"connection-status","payload":{"connected":true,"symbol":"ABAT","ibkr_rows":10,"protocol":"ws"}})");
    auto frame = until(*p, event("depth-update"));
    ASSERT_TRUE(frame);
    EXPECT_FALSE((*frame)["payload"]["bids"].empty());
    p->write_line(R"({"id":0,"cmd":"get_state"})");
    auto st0 = until(*p, reply(0));
    ASSERT_TRUE(st0);
    EXPECT_EQ((*st0)["ok"]["depth"], 12);

    p->write_line(R"({"id":1,"cmd":"set_depth","args":{"depth":25}})");
    ASSERT_TRUE(until(*p, reply(1)));
    p->write_line(R"({"id":2,"cmd":"disconnect"})");
    auto done = until(*p, reply(2));
    ASSERT_TRUE(done);
    EXPECT_EQ(done->dump(), R"({"id":2,"ok":null})");
    p->write_line(R"(not json)");
    auto bad = until(*p, [](const nlohmann::ordered_json& j) { return j.contains("err"); });
    ASSERT_TRUE(bad);
    EXPECT_TRUE((*bad)["id"].is_null());
    p->close_stdin();
    EXPECT_EQ(p->wait(10s), 0);

    // The next start takes the depth from the settings file.
    auto again = start({});
    again->write_line(R"({"id":7,"cmd":"get_state"})");
    auto st = until(*again, reply(7));
    ASSERT_TRUE(st);
    EXPECT_EQ((*st)["ok"]["depth"], 25);
    EXPECT_TRUE((*st)["ok"]["symbol"].is_null());
    again->terminate();
    EXPECT_EQ(again->wait(10s), 0);
}

TEST_F(HeadlessTest, HelpAndVersionPrintAndExit) {
    auto v = start({"--version"});
    EXPECT_EQ(v->read_line(5s), "0.9.80 (56a9513a)");
    EXPECT_EQ(v->wait(5s), 0);
    auto h = start({"--depth", "abc", "--help"});
    auto first = h->read_line(5s);
    ASSERT_TRUE(first);
    EXPECT_NE(first->find("Level II market depth viewer"), std::string::npos);
    EXPECT_EQ(h->wait(5s), 0);
}

TEST_F(HeadlessTest, ABadCommandLineFallsBackToTheDefaults) {
    auto p = start({"--depth", "abc", "--ibkr-rows", "20", "ABAT"});
    p->write_line(R"({"id":1,"cmd":"get_state"})");
    auto st = until(*p, reply(1));
    ASSERT_TRUE(st);
    EXPECT_EQ((*st)["ok"]["ibkr_rows"], 10) << "every option falls back, not only the bad one";
    EXPECT_TRUE((*st)["ok"]["symbol"].is_null()) << "and no auto-connect";
    p->close_stdin();
    EXPECT_EQ(p->wait(10s), 0);
}

// What the log on standard error says at start: the bad command line named once, and
// --log-level taken (the desktop program keeps its fixed INFO).
TEST_F(HeadlessTest, StartUpLogFollowsTheCommandLine) {
    struct Case {
        std::string args;
        std::vector<std::string> present, absent;
    };
    const Case cases[] = {
        {"", {"INFO quorvane_gui: Quorvane headless"}, {"ignored"}},
        {"--depth abc ABAT",
         {"quorvane: --depth: invalid value abc; the command line is ignored and the defaults "
          "are used",
          "INFO quorvane_gui: Quorvane headless"},
         {}},
        {"--log-level warn", {}, {" INFO "}},
        {"--log-level loud", {"Unknown log level 'loud'"}, {}},
    };
    for (const auto& c : cases) {
        const std::string cmd = "env -u QUORVANE_LOG HOME=" + home.string() +
                                " XDG_CONFIG_HOME=" + (home / "config").string() + " NO_COLOR=1 " +
                                QUORVANE_HEADLESS_PATH + " " + c.args +
                                " </dev/null 2>&1 >/dev/null";
        const auto run = quorvane::testing::run_command(cmd);
        EXPECT_EQ(run.status, 0) << c.args;
        for (const auto& p : c.present)
            EXPECT_NE(run.out.find(p), std::string::npos) << c.args << "\n" << run.out;
        for (const auto& a : c.absent)
            EXPECT_EQ(run.out.find(a), std::string::npos) << c.args << "\n" << run.out;
    }
}

// One recording per run: the session and a later one for another symbol go into the same file,
// each after its own connection entry.
TEST_F(HeadlessTest, RecordKeepsOneFileForTheWholeRun) {
    const std::string file = (home / "run.qvr").string();
    auto p = start({"--protocol", "ws", "--remote", sim->ws_url(), "--api-key", "s3cret&key",
                    "--record", file, "ABAT"});
    ASSERT_TRUE(until(*p, event("depth-update")));
    p->write_line(R"({"id":1,"cmd":"connect","args":{"symbol":"SPY","depth":10}})");
    ASSERT_TRUE(until(*p, reply(1)));
    ASSERT_TRUE(until(*p, [](const nlohmann::ordered_json& j) {
        return j.value("event", "") == "company-info" &&
               j["payload"]["long_name"].get<std::string>().starts_with("SPY");
    }));
    p->close_stdin();
    ASSERT_EQ(p->wait(10s), 0);

    std::ifstream in(file, std::ios::binary);
    auto reader = recording::Reader::open(in);
    ASSERT_TRUE(reader) << reader.error().text;
    EXPECT_EQ(reader->header().transport, FeedProtocol::WebSocket);
    EXPECT_EQ(reader->header().symbol, "ABAT");
    std::vector<std::string> connections;
    std::size_t envelopes = 0;
    for (;;) {
        auto e = reader->next();
        ASSERT_TRUE(e) << e.error().text;
        if (!*e) break;
        if ((*e)->kind == recording::EntryKind::Connection) connections.emplace_back((*e)->text());
        envelopes += (*e)->kind == recording::EntryKind::Binary;
    }
    EXPECT_EQ(connections, (std::vector<std::string>{R"({"transport":"ws","symbol":"ABAT"})",
                                                     R"({"transport":"ws","symbol":"SPY"})"}));
    EXPECT_GT(envelopes, 40u);
}

}  // namespace
}  // namespace quorvane::gui
