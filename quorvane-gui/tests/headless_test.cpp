// quorvane-headless as a program: the line protocol, start-up from the command line and the
// saved settings, the end of input and SIGTERM, and what survives a restart.
#include "child_process.hpp"
#include "keyring.hpp"
#include "quorvane/core/recording.hpp"
#include "quorvane/devkit/recording_writer.hpp"
#include "quorvane/devkit/relay_sim.hpp"
#include "quorvane/devkit/test_support.hpp"
#include "quorvane/source/replay.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>

namespace quorvane::gui {
namespace {

using namespace testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Gives each test an empty home directory and a relay simulator that asks for an API key, then
// runs the headless program against them. A test starts the program, writes commands as JSON lines
// and uses until with event or reply to pick lines out of the one output stream, where events and
// replies are mixed.
class HeadlessTest : public ::testing::Test {
  protected:
    // Declared before sim, so the simulator is destroyed while the runtime it was started on still
    // exists.
    rt::Runtime rt{1};
    std::unique_ptr<relay_sim::RelaySim> sim;
    fs::path home =
        fs::path(::testing::TempDir()) / ("quorvane_headless_" + std::to_string(::getpid()));

    void SetUp() override {
        // Process ids are reused, and settings left by an earlier run under the same name would
        // change what the program starts with.
        fs::remove_all(home);
        fs::create_directories(home);
        relay_sim::Config cfg;
        cfg.rate = 500;
        // The ampersand separates parameters in a URL query, so a key put into one unescaped would
        // be cut to s3cret.
        cfg.api_key = "s3cret&key";
        auto s = relay_sim::RelaySim::start(rt.executor(), cfg);
        ASSERT_TRUE(s) << s.error().text;
        sim = std::move(*s);
    }
    void TearDown() override {
        sim->stop();
        fs::remove_all(home);
    }
    // Both variables point into the test's home, so the developer's own settings are neither read
    // nor written. Programs started one after another in a test share the saved settings.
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
        // One deadline for the whole search: lines that do not match use up the limit instead of
        // renewing it. They are also dropped, so a test must look for lines in the order they are
        // sent.
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            auto line = p.read_line(std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now()));
            if (!line) break;
            // With false as the last argument, a bad line gives a discarded value instead of an
            // exception. It fails the test, but the search goes on.
            auto j = nlohmann::ordered_json::parse(*line, nullptr, false);
            EXPECT_FALSE(j.is_discarded()) << "not one JSON object per line: " << *line;
            if (!j.is_discarded() && want(j)) return j;
        }
        return std::nullopt;
    }
    static auto event(const std::string& name) {
        // The name is captured by value because the predicate outlives this call. A line without
        // an event field yields an empty string and does not match.
        return [name](const nlohmann::ordered_json& j) { return j.value("event", "") == name; };
    }
    static auto reply(int id) {
        // The field is checked first because operator[] on a const object requires the key to
        // exist.
        return [id](const nlohmann::ordered_json& j) { return j.contains("id") && j["id"] == id; };
    }
};

TEST_F(HeadlessTest, AutoConnectsStreamsAndEndsWithItsInput) {
    // The symbol is given as " abat " and comes back as ABAT in the status below: trimmed and in
    // capitals.
    auto p = start({"--protocol", "ws", "--remote", sim->ws_url(), "--api-key", "s3cret&key",
                    "--depth", "12", " abat "});
    auto title = until(*p, event("window-title"));
    ASSERT_TRUE(title);
    EXPECT_EQ((*title)["payload"], "mwL2");
    auto status = until(*p, event("connection-status"));
    ASSERT_TRUE(status);
    // Compared as text, so the order of the fields is part of the check; ordered_json keeps them
    // as they were sent.
    EXPECT_EQ(
        status->dump(),
        R"({"event":"connection-status","payload":{"connected":true,"symbol":"ABAT","ibkr_rows":10,"protocol":"ws"}})");
    auto frame = until(*p, event("depth-update"));
    ASSERT_TRUE(frame);
    EXPECT_FALSE((*frame)["payload"]["bids"].empty());
    // Zero is an id like others and must come back in the reply. The arguments may be left out.
    p->write_line(R"({"id":0,"cmd":"get_state"})");
    auto st0 = until(*p, reply(0));
    ASSERT_TRUE(st0);
    EXPECT_EQ((*st0)["ok"]["depth"], 12);

    // Differs from the 12 of the command line, so the second start below can have 25 only from
    // what was saved here.
    p->write_line(R"({"id":1,"cmd":"set_depth","args":{"depth":25}})");
    ASSERT_TRUE(until(*p, reply(1)));
    p->write_line(R"({"id":2,"cmd":"disconnect"})");
    auto done = until(*p, reply(2));
    ASSERT_TRUE(done);
    EXPECT_EQ(done->dump(), R"({"id":2,"ok":null})");
    p->write_line(R"(not json)");
    auto bad = until(*p, [](const nlohmann::ordered_json& j) { return j.contains("err"); });
    ASSERT_TRUE(bad);
    // The line could not be read, so there is no id to give back, and the error carries null.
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
    // The program has to handle SIGTERM itself: dying of the signal would be reported as 128 + 15
    // = 143.
    EXPECT_EQ(again->wait(10s), 0);
}

TEST_F(HeadlessTest, HelpAndVersionPrintAndExit) {
    auto v = start({"--version"});
    // Plain text, not JSON, so it is read with read_line and not with until.
    EXPECT_EQ(v->read_line(5s), "0.9.80 (56a9513a)");
    EXPECT_EQ(v->wait(5s), 0);
    // The bad depth comes first, yet help is still printed and the exit code is 0.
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
    // The strings of present must occur in the log and those of absent must not; a row without a
    // saved file leaves the last field out.
    struct Case {
        std::string args;
        std::vector<std::string> present, absent;
        std::string saved = {};  // the settings file, when there is one
    };
    // In the last row the QUIC address is the same in the file and on the command line, so nothing
    // is replaced and quic_url must not be named. The depth differs, 20 against 30, and is.
    const Case cases[] = {
        {"", {"INFO quorvane_gui: Quorvane headless"}, {"ignored", "WARN", "replace"}},
        {"--depth abc ABAT",
         {"quorvane: --depth: invalid value abc; the command line is ignored and the defaults "
          "are used",
          "INFO quorvane_gui: Quorvane headless"},
         {}},
        {"--log-level warn", {}, {" INFO "}},
        {"--log-level loud", {"Unknown log level 'loud'"}, {}},
        {"--protocol direct --log-file /tmp/x --chart",
         {"WARN quorvane_gui: --chart, --log-file: not used by quorvane-headless; ignored",
          "WARN quorvane_gui: Protocol \"direct\" runs as \"ws\" (the relay over WebSocket)"},
         {}},
        {"--protocol bogus", {"Protocol \"bogus\" is not one of"}, {}},
        // Saved values win; the log says which replaced which option, never a URL's query.
        {"--protocol ws --remote ws://127.0.0.1:9/api/ws/l2?api_key=secret --depth 30 "
         "--quic-url quic://127.0.0.1:7",
         {"INFO quorvane_gui: Saved settings replace command-line options: remote "
          "\"ws://127.0.0.1:8/api/ws/l2\" for --remote \"ws://127.0.0.1:9/api/ws/l2\"; protocol "
          "\"quic\" for --protocol \"ws\"; depth 20 for --depth 30 (the settings dialog changes "
          "them)"},
         {"secret", "quic_url"},
         R"({"remote":"ws://127.0.0.1:8/api/ws/l2?api_key=secret","protocol":"quic",)"
         R"("quic_url":"quic://127.0.0.1:7","depth":20})"},
    };
    for (const auto& c : cases) {
        // The file stays in place for the rows that follow, so the row that has one comes last.
        if (!c.saved.empty()) {
            fs::create_directories(home / "config" / "quorvane-gui");
            std::ofstream(home / "config" / "quorvane-gui" / "settings.json") << c.saved;
        }
        // The order of the redirections matters: standard error goes to the captured pipe first,
        // and only then is standard output thrown away. The other way round both would be lost.
        // Input from /dev/null ends at once, so the program starts, logs and exits. QUORVANE_LOG
        // is removed so that the developer's own value cannot leak in.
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
    // Waits for data of the second symbol itself; without it the run could end before anything of
    // SPY had reached the file.
    ASSERT_TRUE(until(*p, [](const nlohmann::ordered_json& j) {
        return j.value("event", "") == "company-info" &&
               j["payload"]["long_name"].get<std::string>().starts_with("SPY");
    }));
    p->close_stdin();
    // The file is read only after the program has ended, when nothing more is written to it.
    ASSERT_EQ(p->wait(10s), 0);

    std::ifstream in(file, std::ios::binary);
    auto reader = recording::Reader::open(in);
    ASSERT_TRUE(reader) << reader.error().text;
    EXPECT_EQ(reader->header().transport, FeedProtocol::WebSocket);
    // The header keeps the symbol the recording began with; the change to SPY shows only in the
    // connection entries.
    EXPECT_EQ(reader->header().symbol, "ABAT");
    std::vector<std::string> connections;
    std::size_t envelopes = 0;
    for (;;) {
        // Two layers: an error for a damaged entry, and an empty value at the end of the file.
        auto e = reader->next();
        ASSERT_TRUE(e) << e.error().text;
        if (!*e) break;
        if ((*e)->kind == recording::EntryKind::Connection) connections.emplace_back((*e)->text());
        // The comparison adds 1 for a binary entry and 0 for others.
        envelopes += (*e)->kind == recording::EntryKind::Binary;
    }
    EXPECT_EQ(connections, (std::vector<std::string>{R"({"transport":"ws","symbol":"ABAT"})",
                                                     R"({"transport":"ws","symbol":"SPY"})"}));
    EXPECT_GT(envelopes, 40u);
}

// Paused, a seek's point is on the page at once: its frame, not the book from before it.
TEST_F(HeadlessTest, APausedSeekSendsTheFrameOfItsPoint) {
    const std::string file = (home / "market.qvr").string();
    {
        // The inner scope destroys the writer before the program opens the file.
        devkit::RecordingWriter w(file, FeedProtocol::WebSocket, "ABAT");
        w.session(0, FeedProtocol::WebSocket, "ABAT");
        // 10'000 steps of 2'000 microseconds make the 20 s, so a seek to 15 s lands well inside.
        w.market(1'000, 10'000, 2'000, "ABAT");  // 20 s
    }
    auto p = start({"--replay", file});
    ASSERT_TRUE(until(*p, event("depth-update")));
    p->write_line(R"({"id":1,"cmd":"replay_control","args":{"action":"pause"}})");
    ASSERT_TRUE(until(*p, reply(1)));
    p->write_line(R"({"id":2,"cmd":"replay_control","args":{"action":"seek","toMs":15000}})");
    // The seek's reset comes before its reply; the frame after both.
    ASSERT_TRUE(until(*p, [](const nlohmann::ordered_json& j) {
        return j.value("event", "") == "replay-status" && j["payload"].contains("reset");
    }));
    // until drops what it passes over, so frames sent before the reset are gone and the next one
    // found cannot be the old picture.
    ASSERT_TRUE(until(*p, reply(2)));
    auto frame = until(*p, event("depth-update"), 3s);
    ASSERT_TRUE(frame) << "no frame after a paused seek";

    // The same point read from the file by the program's own index, without a window.
    auto index = source::ReplayIndex::build(file, "ABAT", 10);
    ASSERT_TRUE(index) << index.error().text;
    // The same moment as toMs 15000, in microseconds.
    auto at = (*index)->state_at(15'000'000);
    ASSERT_TRUE(at);
    const auto bids = L2Book::aggregate(at->book.bids, 10, true);
    // Two empty books would agree without proving anything.
    ASSERT_FALSE(bids.empty());
    ASSERT_EQ((*frame)["payload"]["bids"].size(), bids.size());
    for (std::size_t i = 0; i < bids.size(); ++i) {
        EXPECT_EQ((*frame)["payload"]["bids"][i]["price"], bids[i].price) << i;
        EXPECT_EQ((*frame)["payload"]["bids"][i]["total_size"], bids[i].total_size) << i;
    }
    // A book without asks is sent with 0 as its best ask.
    EXPECT_EQ((*frame)["payload"]["best_ask"], at->book.best_ask().value_or(0.0));
    p->close_stdin();
    EXPECT_EQ(p->wait(10s), 0);
}

}  // namespace
}  // namespace quorvane::gui
