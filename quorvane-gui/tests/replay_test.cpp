// Replay in the window, through the back end's commands: what the page is sent, at what pace,
// what a pause and a seek do to the book, and what a bad or cut file gives.
#include "replay.hpp"
#include "commands.hpp"
#include "recording_shell.hpp"
#include "session.hpp"

#include "quorvane/devkit/recording_writer.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

namespace quorvane::gui {
namespace {

using namespace testing;
using namespace std::chrono_literals;

std::vector<std::tuple<double, std::int64_t>> ladder(const BookRows& rows, bool bids) {
    std::vector<std::tuple<double, std::int64_t>> out;
    for (const auto& l : L2Book::aggregate(rows, 1000, bids))
        out.emplace_back(l.price, l.total_size);
    return out;
}

class ReplayTest : public ::testing::Test {
  protected:
    rt::Runtime rt{2};
    std::shared_ptr<RecordingShell> shell = std::make_shared<RecordingShell>(rt.executor());
    SharedState state = std::make_shared<AppState>(rt.executor(), InitialState{});
    std::string dir = ::testing::TempDir() + "quorvane_replay_" + std::to_string(::getpid());

    void SetUp() override { std::filesystem::create_directories(dir); }
    void TearDown() override {
        quorvane::testing::run_on(rt, disconnect_inner(state));
        std::filesystem::remove_all(dir);
    }
    // ABAT's market, then SPY's: two sessions of one run, as a recorder writes them.
    std::string two_sessions(std::uint64_t abat_messages = 400, std::uint64_t every_us = 10'000) {
        const std::string path = dir + "/run.qvr";
        devkit::RecordingWriter w(path, FeedProtocol::WebSocket, "ABAT");
        w.session(0, FeedProtocol::WebSocket, "ABAT");
        w.market(1'000, every_us, abat_messages, "ABAT", 1);
        const std::uint64_t later = 1'000 + (abat_messages + 5) * every_us;
        w.session(later, FeedProtocol::WebSocket, "SPY");
        w.market(later + 1'000, every_us, 300, "SPY", 2);
        return path;
    }
    Result<Json> open(const std::string& path, std::optional<std::string> symbol = {},
                      double speed = 1.0) {
        return quorvane::testing::run_on(rt, open_recording(shell, state, path, symbol, speed));
    }
    Result<Json> control(std::string action, std::optional<std::uint64_t> to_ms = {},
                         std::optional<double> speed = {}) {
        return quorvane::testing::run_on(rt, replay_control(shell, state, action, to_ms, speed));
    }
    std::optional<Json> last_status() const {
        auto all = shell->events("replay-status");
        if (all.empty()) return std::nullopt;
        return all.back().payload;
    }
};

TEST_F(ReplayTest, OneSessionOfARunIsServedAndNamed) {
    const auto path = two_sessions();
    auto opened = open(path, "SPY");
    ASSERT_TRUE(opened) << opened.error().text;
    EXPECT_EQ((*opened)["symbol"], "SPY");
    EXPECT_EQ((*opened)["session"], 1);
    ASSERT_EQ((*opened)["sessions"].size(), 2u);
    EXPECT_EQ((*opened)["sessions"][0]["symbol"], "ABAT");
    ASSERT_TRUE(eventually([&] { return !shell->events("company-info").empty(); }));
    for (const auto& e : shell->events("company-info"))
        EXPECT_EQ(e.payload["long_name"], "SPY Synthetic Holdings Inc") << "nothing of ABAT's";
    const auto status = shell->events("connection-status");
    ASSERT_FALSE(status.empty());
    EXPECT_EQ(status.front().payload["protocol"], "replay");
    // The first one when none is asked for.
    auto first = open(path);
    ASSERT_TRUE(first);
    EXPECT_EQ((*first)["symbol"], "ABAT");
}

// Prints come at the recorded gaps divided by the speed.
TEST_F(ReplayTest, ThePaceIsTheRecordedOneTimesTheSpeed) {
    const std::string path = dir + "/prints.qvr";
    {
        devkit::RecordingWriter w(path, FeedProtocol::WebSocket, "ABAT");
        w.session(0, FeedProtocol::WebSocket, "ABAT");
        for (int i = 0; i < 11; ++i)
            w.message(100'000 + i * 200'000ull, msg::Trade{"ABAT", "09:30:00", 10.0 + i, 100, "X"});
    }
    ASSERT_TRUE(open(path, {}, 2.0));
    ASSERT_TRUE(eventually([&] { return shell->events("trade-update").size() >= 11; }, 10s));
    const auto prints = shell->events("trade-update");
    const auto span =
        std::chrono::duration_cast<std::chrono::milliseconds>(prints.back().at - prints.front().at);
    // Ten gaps of 200 ms at twice the speed: a second, give or take a loaded machine.
    EXPECT_GE(span.count(), 850);
    EXPECT_LE(span.count(), 1600);
    ASSERT_TRUE(eventually([&] { return last_status() && (*last_status())["ended"] == true; }));
    EXPECT_EQ((*last_status())["position_ms"], (*last_status())["duration_ms"]);
}

// Paused, nothing more is drawn; a seek shows the book as it stood there; the end is said.
TEST_F(ReplayTest, PauseStopsFramesAndASeekShowsTheBookOfThatPoint) {
    const auto path = two_sessions(2'000);  // ABAT: 20 s
    ASSERT_TRUE(open(path));
    ASSERT_TRUE(eventually([&] { return shell->events("depth-update").size() >= 2; }));
    ASSERT_TRUE(control("pause"));
    ASSERT_TRUE(eventually([&] { return last_status() && (*last_status())["playing"] == false; }));
    std::this_thread::sleep_for(200ms);  // a frame on its way may still land
    const auto frames = shell->events("depth-update").size();
    std::this_thread::sleep_for(600ms);
    EXPECT_EQ(shell->events("depth-update").size(), frames) << "frames while paused";

    ASSERT_TRUE(control("seek", 12'345));
    auto run = quorvane::testing::run_on(rt, read(state->replay));
    ASSERT_TRUE(run);
    auto expected = run->index->state_at(12'345'000);
    ASSERT_TRUE(expected);
    const L2Book shown = quorvane::testing::run_on(rt, read(state->book));
    EXPECT_EQ(ladder(shown.bids, true), ladder(expected->book.bids, true));
    EXPECT_EQ(ladder(shown.asks, false), ladder(expected->book.asks, false));
    ASSERT_TRUE(eventually([&] {
        const auto s = last_status();
        return s && s->contains("reset") && (*s)["position_ms"] == 12'345;
    }));
    EXPECT_EQ((*last_status())["playing"], false) << "a paused replay stays paused";

    // Played on to the end at full speed, the pipeline's book is the index's at the end.
    ASSERT_TRUE(control("speed", {}, 100.0));
    ASSERT_TRUE(control("play"));
    ASSERT_TRUE(
        eventually([&] { return last_status() && (*last_status())["ended"] == true; }, 10s));
    auto at_end = run->index->state_at(run->index->duration_us());
    ASSERT_TRUE(eventually([&] {
        const L2Book b = quorvane::testing::run_on(rt, read(state->book));
        return ladder(b.bids, true) == ladder(at_end->book.bids, true) &&
               ladder(b.asks, false) == ladder(at_end->book.asks, false);
    }));
    EXPECT_FALSE(control("speed", {}, 0.01)) << "a speed out of range";
    EXPECT_FALSE(control("jump"));
}

// Paused, a seek draws the book of its point at once, with the recording's company line and
// price band of that point; a seek past the end is the end.
TEST_F(ReplayTest, APausedSeekDrawsItsPointAtOnce) {
    const std::string path = dir + "/known.qvr";
    auto depth = [](std::int32_t position, std::int32_t op, const char* side, double price,
                    std::int64_t size) {
        return msg::Depth{"ABAT", position, op, side, price, size, "NSDQ"};
    };
    {
        devkit::RecordingWriter w(path, FeedProtocol::WebSocket, "ABAT");
        w.session(0, FeedProtocol::WebSocket, "ABAT");
        w.message(1'000, msg::ContractInfo{"ABAT", "American Battery", "Energy", "Batteries"});
        w.message(2'000, msg::Luld{"ABAT", 11.00, 9.00, std::nullopt});
        w.message(3'000, msg::Snapshot{"ABAT",
                                       {{0, "bid", 10.00, 100, "NSDQ"}},
                                       {{0, "ask", 10.05, 200, "NSDQ"}}});
        // Rows are kept by position: a better bid in row 1, the ask's row shrinks, row 1 goes.
        w.message(1'000'000, depth(1, 0, "bid", 10.01, 300));
        w.message(2'000'000, depth(0, 1, "ask", 10.05, 50));
        w.message(3'000'000, depth(1, 2, "bid", 10.01, 0));
        w.message(4'000'000, msg::Trade{"ABAT", "09:30:04", 10.05, 10, "NSDQ"});
    }
    ASSERT_TRUE(quorvane::testing::run_on(
        rt, open_recording(shell, state, path, std::nullopt, 1.0, /*playing=*/false)));
    auto frame_after = [&](std::size_t seen) -> std::optional<Json> {
        if (!eventually([&] { return shell->events("depth-update").size() > seen; }))
            return std::nullopt;
        return shell->events("depth-update")[seen].payload;
    };
    auto levels = [](const Json& side) {
        std::vector<std::tuple<double, std::int64_t>> out;
        for (const auto& l : side) out.emplace_back(l["price"], l["total_size"]);
        return out;
    };
    using Levels = std::vector<std::tuple<double, std::int64_t>>;
    struct Case {
        std::uint64_t to_ms;
        Levels bids, asks;
        std::int64_t position_ms;
    };
    const Case cases[] = {
        {2'500, {{10.01, 300}, {10.00, 100}}, {{10.05, 50}}, 2'500},
        {1'500, {{10.01, 300}, {10.00, 100}}, {{10.05, 200}}, 1'500},  // backwards
        {99'000, {{10.00, 100}}, {{10.05, 50}}, 4'000},                // past the end
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.to_ms);
        shell->clear();
        ASSERT_TRUE(control("seek", c.to_ms));
        auto frame = frame_after(0);
        ASSERT_TRUE(frame) << "no frame after a paused seek";
        EXPECT_EQ(levels((*frame)["bids"]), c.bids);
        EXPECT_EQ(levels((*frame)["asks"]), c.asks);
        EXPECT_EQ((*frame)["best_bid"], std::get<0>(c.bids.front()));
        EXPECT_NE((*frame)["pressure"], nullptr) << "the statistics come with it";
        const auto reset = shell->events("replay-status");
        ASSERT_FALSE(reset.empty());
        EXPECT_EQ(reset.front().payload["position_ms"], c.position_ms);
        EXPECT_EQ(reset.front().payload["playing"], false);
        const auto company = shell->events("company-info");
        ASSERT_FALSE(company.empty());
        EXPECT_EQ(company.back().payload["long_name"], "American Battery");
        EXPECT_EQ(company.back().payload["industry"], "Energy");
        const auto band = shell->events("luld-update");
        ASSERT_EQ(band.size(), 1u);
        EXPECT_EQ(band[0].payload["limit_up"], 11.00);
        EXPECT_EQ(band[0].payload["limit_down"], 9.00);
        // The frame comes after the reset that empties the page's statistics.
        EXPECT_LE(reset.front().at, shell->events("depth-update")[0].at);
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(shell->events("depth-update").size(), 1u) << "one frame, then quiet";
    }
    auto st = quorvane::testing::run_on(rt, commands::get_state(state));
    EXPECT_EQ((*st)["company_info"]["long_name"], "American Battery");
}

TEST_F(ReplayTest, ACutRecordingPlaysItsWholeEntriesAndEnds) {
    const std::string path = dir + "/cut.qvr";
    {
        devkit::RecordingWriter w(path, FeedProtocol::WebSocket, "ABAT");
        w.session(0, FeedProtocol::WebSocket, "ABAT");
        for (int i = 0; i < 5; ++i)
            w.message(10'000 + i * 10'000ull, msg::Trade{"ABAT", "09:30:00", 10.0 + i, 100, "X"});
        w.raw({0, 0, 0, 0, 0, 1, 0x86});  // an entry's head cut short
    }
    auto opened = open(path, {}, 10.0);
    ASSERT_TRUE(opened) << opened.error().text;
    ASSERT_TRUE(eventually([&] { return last_status() && (*last_status())["ended"] == true; }));
    // The end is told once the player has handed on its last entry; the session's print task
    // may still be sending the last prints on.
    ASSERT_TRUE(eventually([&] { return shell->events("trade-update").size() >= 5; }));
    EXPECT_EQ(shell->events("trade-update").size(), 5u);
}

// A file that cannot be replayed leaves everything as it was, and says which file and why.
TEST_F(ReplayTest, ABadFileIsNamedAndChangesNothing) {
    const std::string text = dir + "/notes.txt";
    std::ofstream(text) << "hello\n";
    for (const auto& path : {text, dir + "/missing.qvr"}) {
        auto r = open(path);
        ASSERT_FALSE(r);
        EXPECT_NE(r.error().text.find(path), std::string::npos) << r.error().text;
    }
    auto st = quorvane::testing::run_on(rt, commands::get_state(state));
    EXPECT_EQ((*st)["connected"], false);
    EXPECT_TRUE((*st)["replay"].is_null());
    EXPECT_TRUE(shell->events("connection-status").empty());
    auto r = control("play");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "No recording is open");
}

}  // namespace
}  // namespace quorvane::gui
