// The depth pipeline and the forwarders, fed through their channels directly.
#include "tasks.hpp"
#include "recording_shell.hpp"

#include "quorvane/feed/channels.hpp"
#include "quorvane/rt/task.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

namespace quorvane::gui {
namespace {

using namespace testing;
using quorvane::testing::run_on;
namespace asio = boost::asio;

// Builds one Insert for a single book position. The exchange matters only to tests that check the
// per-exchange breakdown, so the others take the default.
DepthUpdate row(BookSide side, int position, double price, std::int64_t size,
                std::string exchange = "ARCA") {
    return DepthUpdate{position, side, DepthOperation::Insert, price, size, std::move(exchange)};
}

class TasksTest : public ::testing::Test {
  protected:
    // Declared first and so destroyed last: shell, state, stop and the task handles are all built
    // from its executor.
    rt::Runtime rt{2};
    std::shared_ptr<RecordingShell> shell = std::make_shared<RecordingShell>(rt.executor());
    SharedState state = std::make_shared<AppState>(rt.executor(), InitialState{});
    std::pair<rt::StopSender, rt::StopSignal> stop = rt::stop_signal(rt.executor());
    // Tests index this by spawn order, so tasks[0] is the depth task wherever start_depth_task is
    // the first to add one.
    std::vector<rt::TaskHandle> tasks;

    void SetUp() override {
        // The state goes in as a parameter, which the coroutine frame copies; a capture would stay
        // behind in the closure object.
        run_on(rt, [](SharedState s) -> asio::awaitable<void> {
            auto g = co_await s->symbol.lock();
            *g = "ABAT";
        }(state));
    }
    void TearDown() override {
        // Every task is told to abort before the first wait, so they wind down together instead of
        // one after another.
        for (auto& t : tasks) t.abort();
        for (auto& t : tasks) eventually([&] { return t.is_finished(); });
    }
    // The sender is passed by reference, so it must outlive the coroutine; run_on hands back
    // results directly, which keeps the caller's sender alive meanwhile.
    void send(rt::Sender<DepthUpdate>& tx, DepthUpdate u) {
        run_on(rt, [](rt::Sender<DepthUpdate>& tx, DepthUpdate u) -> asio::awaitable<void> {
            co_await tx.send(std::move(u));
        }(tx, std::move(u)));
    }
    // Spawns the depth task on a new channel and gives the caller its sender. The caller must keep
    // it as long as the stream should stay open, since dropping it ends the stream.
    rt::Sender<DepthUpdate> start_depth_task() {
        auto [tx, rx] = rt::channel<DepthUpdate>(rt.executor(), 1000);
        tasks.push_back(rt::TaskHandle::spawn(
            rt.executor(), ws_depth_background(shell, state, std::move(rx), stop.second), "depth"));
        // The move is needed: tx is a structured binding, which a return statement does not move
        // from by itself.
        return std::move(tx);
    }
    std::vector<Event> frames() const { return shell->events("depth-update"); }
};

TEST_F(TasksTest, ABurstBecomesOneFrameAndAQuietBookNone) {
    auto tx = start_depth_task();
    std::this_thread::sleep_for(150ms);
    EXPECT_TRUE(frames().empty()) << "a quiet book sends nothing";
    run_on(rt, [](rt::Sender<DepthUpdate>& tx) -> asio::awaitable<void> {
        // Parity picks the side, so bids land on even positions and asks on odd ones, and each
        // position is hit ten times. For example i = 51 is an ask at position 1 for 11.01, and i =
        // 52 a bid at position 2 for 9.48.
        for (int i = 0; i < 500; ++i) {
            DepthUpdate u{i % 50,
                          i % 2 ? BookSide::Ask : BookSide::Bid,
                          DepthOperation::Insert,
                          i % 2 ? 10.5 + i * 0.01 : 10.0 - i * 0.01,
                          100,
                          "NSDQ"};
            co_await tx.send(std::move(u));
        }
    }(tx));
    // An update_count of 500 in the last frame shows that the whole burst was applied, however few
    // frames carried it.
    ASSERT_TRUE(eventually([&] {
        auto f = frames();
        return !f.empty() && f.back().payload["update_count"] == 500;
    }));
    // Two are allowed because a frame may fall due while the burst is still being sent.
    EXPECT_LE(frames().size(), 2u);
    const auto quiet_since = frames().size();
    std::this_thread::sleep_for(350ms);
    EXPECT_EQ(frames().size(), quiet_since) << "nothing changed, so no frame";
}

TEST_F(TasksTest, FrameContentsAndKeyOrder) {
    auto tx = start_depth_task();
    // Two bids at one price on different exchanges must merge into one level of 300 + 100 = 400,
    // listing B before A, so not sorted by name. The ask at 10.00 lies below the bid at 10.05,
    // which makes the spread negative.
    send(tx, row(BookSide::Bid, 0, 10.05, 300, "B"));
    send(tx, row(BookSide::Bid, 1, 10.05, 100, "A"));
    send(tx, row(BookSide::Ask, 0, 10.00, 200, ""));
    ASSERT_TRUE(eventually([&] {
        auto f = frames();
        return !f.empty() && f.back().payload["update_count"] == 3;
    }));
    const auto p = frames().back().payload;
    // The parsed payload sorts its keys; the text keeps the order sent.
    const auto text = shell->texts().back();
    // The quotes are part of each search string, so "pressure" cannot match inside "pressure_z".
    const char* order[] = {"\"bids\"",      "\"asks\"",         "\"spread\"",   "\"best_bid\"",
                           "\"best_ask\"",  "\"update_count\"", "\"pressure\"", "\"pressure_z\"",
                           "\"cum100\"",    "\"cum20\"",        "\"cum5\"",     "\"upticks\"",
                           "\"downticks\"", "\"total_volume\"", "\"vwap\""};
    // Each search starts where the previous key was found, so a key that comes too early in the
    // text is not found and fails the test.
    std::size_t at = 0;
    for (const char* k : order) {
        const auto pos = text.find(k, at);
        ASSERT_NE(pos, std::string::npos) << k << " out of order in " << text;
        at = pos;
    }
    EXPECT_NEAR(p["spread"].get<double>(), -0.05, 1e-9);  // crossed, not clamped
    ASSERT_EQ(p["bids"].size(), 1u);
    EXPECT_EQ(p["bids"][0]["total_size"], 400);
    EXPECT_EQ(p["bids"][0]["exchanges"], nlohmann::json::parse(R"([["B",300],["A",100]])"));
    EXPECT_EQ(p["asks"][0]["exchanges"], nlohmann::json::parse(R"([["",200]])"));
    EXPECT_EQ(p["total_volume"], 0.0);
}

TEST_F(TasksTest, ARefreshRequestRedrawsWithTheNewDepthAndAnEmptyBook) {
    auto tx = start_depth_task();
    // The flag alone must bring a frame, with no update sent: the empty book gives null prices and
    // a pressure of 1.0.
    state->depth_dirty = true;
    ASSERT_TRUE(eventually([&] { return frames().size() == 1; }));
    const auto empty = frames()[0].payload;
    EXPECT_TRUE(empty["bids"].empty());
    EXPECT_TRUE(empty["best_bid"].is_null());
    EXPECT_TRUE(empty["spread"].is_null());
    EXPECT_EQ(empty["pressure"], 1.0);

    // Thirty distinct prices, 100 down to 71, make thirty levels, so the size of the sent list
    // shows the depth limit and not the size of the book.
    for (int i = 0; i < 30; ++i) send(tx, row(BookSide::Bid, i, 100.0 - i, 10));
    ASSERT_TRUE(eventually([&] {
        auto f = frames();
        // Calling back() without an emptiness check is fine here, as the refresh above already
        // produced a frame.
        return f.back().payload["update_count"] == 30;
    }));
    EXPECT_EQ(frames().back().payload["bids"].size(), 10u);
    const auto before = frames().size();
    run_on(rt, [](SharedState s) -> asio::awaitable<void> {
        auto g = co_await s->depth.lock();
        *g = 25;
    }(state));
    // Set only after the new depth is stored; the other way round, the redraw could still use the
    // old depth of 10.
    state->depth_dirty = true;
    ASSERT_TRUE(eventually([&] { return frames().size() == before + 1; }, 300ms));
    EXPECT_EQ(frames().back().payload["bids"].size(), 25u);
}

TEST_F(TasksTest, TheEndOfTheDepthStreamReportsDisconnected) {
    // Starts as true so that the false read at the end can only come from the task.
    run_on(rt, [](SharedState s) -> asio::awaitable<void> {
        auto g = co_await s->connected.lock();
        *g = true;
    }(state));
    {
        // The inner scope destroys the only sender held by the test, and that is what ends the
        // stream.
        auto tx = start_depth_task();
        send(tx, row(BookSide::Bid, 0, 10.0, 1));
    }
    ASSERT_TRUE(eventually([&] { return !shell->events("connection-status").empty(); }));
    EXPECT_EQ(
        shell->texts().back(),
        R"(connection-status {"connected":false,"symbol":"ABAT","ibkr_rows":10,"protocol":null})");
    EXPECT_TRUE(eventually([&] { return tasks[0].is_finished(); }));
    EXPECT_FALSE(run_on(rt, [](SharedState s) -> asio::awaitable<bool> {
        auto g = co_await s->connected.lock();
        co_return *g;
    }(state)));
}

TEST_F(TasksTest, AStopEndsTheDepthTaskSilently) {
    auto tx = start_depth_task();
    send(tx, row(BookSide::Bid, 0, 10.0, 1));
    // The first frame must be out before the stop, so that the final count of one event is exact.
    ASSERT_TRUE(eventually([&] { return frames().size() == 1; }));
    stop.first.send(true);
    ASSERT_TRUE(eventually([&] { return tasks[0].is_finished(); }));
    send(tx, row(BookSide::Bid, 1, 9.0, 1));
    std::this_thread::sleep_for(250ms);
    // Counts events of every kind, so it rules out a connection-status message as well as a
    // further frame.
    EXPECT_EQ(shell->events().size(), 1u);
}

TEST_F(TasksTest, Forwarders) {
    auto [senders, rx] = make_feed_channels(rt.executor());
    // The LULD task gets a stop signal of its own, so it can be stopped while the shared one stays
    // untouched.
    auto [luld_stop_tx, luld_stop_rx] = rt::stop_signal(rt.executor());
    run_on(rt, [](SharedState s) -> asio::awaitable<void> {
        auto g = co_await s->luld_enabled.lock();
        *g = true;
    }(state));
    tasks.push_back(rt::TaskHandle::spawn(
        rt.executor(), ws_trades_background(shell, state, std::move(rx.trades), stop.second)));
    tasks.push_back(rt::TaskHandle::spawn(
        rt.executor(), ws_rtvolume_background(shell, state, std::move(rx.volume), stop.second)));
    // This is tasks[2], the one awaited below to end by itself on the empty item.
    tasks.push_back(rt::TaskHandle::spawn(
        rt.executor(), ws_info_background(shell, state, std::move(rx.company), stop.second)));
    tasks.push_back(rt::TaskHandle::spawn(
        rt.executor(), ws_status_background(shell, state, std::move(rx.status), stop.second)));
    tasks.push_back(rt::TaskHandle::spawn(
        rt.executor(),
        luld_multiplexed_background(shell, state, "ABAT", std::move(rx.luld), luld_stop_rx)));
    run_on(rt, [](FeedSenders& s) -> asio::awaitable<void> {
        // Every value is named before it is awaited on: GCC 12 destroys class temporaries
        // inside co_await expressions twice.
        TradeUpdate trade{"09:30:01", 10.25, 300, ""};
        co_await s.trades.send(std::move(trade));
        co_await s.volume.send(RtVolumeUpdate{1500000.0, 10.1});
        // The volume must move on to 1600000 while the VWAP stays at 10.1 from the update before.
        co_await s.volume.send(RtVolumeUpdate{1600000.0, 0.0});
        std::string clear_status;
        co_await s.status.send(std::move(clear_status));
        CompanyInfoUpdate first = CompanyInfo{"Abat Corp", "Tech", "Batteries"};
        CompanyInfoUpdate second = CompanyInfo{"Abat Corp.", "Tech", "Batteries"};
        CompanyInfoUpdate none;
        // Sent after the empty item, so it must not reach the shell; the count of two company-info
        // events checks that.
        CompanyInfoUpdate never = CompanyInfo{"Never", "", ""};
        co_await s.company.send(std::move(first));
        co_await s.company.send(std::move(second));
        co_await s.company.send(std::move(none));
        co_await s.company.send(std::move(never));
        co_await s.luld.send(LuldUpdate{11.0, 9.0});
    }(senders));
    ASSERT_TRUE(eventually([&] { return shell->events("luld-update").size() == 1; }));
    ASSERT_TRUE(eventually([&] { return tasks[2].is_finished(); }));
    luld_stop_tx.send(true);
    ASSERT_TRUE(eventually([&] { return tasks[4].is_finished(); }));

    auto texts = shell->texts();
    // Matches a whole recorded line, event name and JSON text together, so key order and number
    // format are checked too.
    auto has = [&](const std::string& t) {
        return std::find(texts.begin(), texts.end(), t) != texts.end();
    };
    EXPECT_TRUE(has(R"(trade-update {"time":"09:30:01","price":10.25,"size":300,"exchange":""})"));
    EXPECT_TRUE(has(R"(depth-status "")"));
    EXPECT_TRUE(
        has(R"(company-info {"long_name":"Abat Corp","industry":"Tech","category":"Batteries"})"));
    EXPECT_TRUE(
        has(R"(company-info {"long_name":"Abat Corp.","industry":"Tech","category":"Batteries"})"));
    EXPECT_EQ(shell->events("company-info").size(), 2u) << "an empty item ends the info task";
    EXPECT_TRUE(
        has(R"(luld-update {"symbol":"ABAT","limit_up":11.0,"limit_down":9.0,"indicator":null})"));
    const auto luld = shell->events("luld-connection-status");
    ASSERT_EQ(luld.size(), 2u);
    EXPECT_EQ(luld[0].payload["connected"], true);
    EXPECT_EQ(luld[1].payload["connected"], false);

    // Carries the values out of the coroutine, because the ASSERT macros contain a plain return,
    // which a coroutine may not have.
    struct Stored {
        double volume, vwap;
        std::optional<CompanyInfoPayload> info;
    };
    auto stored = run_on(rt, [](SharedState s) -> asio::awaitable<Stored> {
        // Each lock sits in its own block, so it is released before the next one is taken.
        Stored out{};
        {
            auto g = co_await s->total_volume.lock();
            out.volume = *g;
        }
        {
            auto g = co_await s->vwap.lock();
            out.vwap = *g;
        }
        {
            auto g = co_await s->company_info.lock();
            out.info = *g;
        }
        co_return out;
    }(state));
    EXPECT_EQ(stored.volume, 1600000.0);
    EXPECT_EQ(stored.vwap, 10.1) << "a VWAP of 0 keeps the previous one";
    ASSERT_TRUE(stored.info);
    EXPECT_EQ(stored.info->long_name, "Abat Corp.");
}

}  // namespace
}  // namespace quorvane::gui

namespace quorvane::gui {
namespace {

// The frame writer skips the document tree; it must still say exactly what the tree says.
TEST(FrameJson, SaysWhatTheDocumentSays) {
    // Values that are easy to write wrongly: a quote, backslash and newline in a name, very small
    // and very large prices, a negative size, and the largest signed and unsigned 64-bit integers.
    DepthUpdatePayload with_values;
    with_values.bids = {AggregatedLevel{10.05, 400, {{"B", 300}, {"A\"\\\n", 100}}},
                        AggregatedLevel{1e-7, -5, {}}};
    with_values.asks = {AggregatedLevel{1e21, 9223372036854775807, {{"", 1}}}};
    with_values.spread = -0.05;
    with_values.best_bid = 10.05;
    with_values.best_ask = 10.0;
    with_values.update_count = 18446744073709551615ull;
    with_values.metrics = FrameMetrics{1.5, 0.25, -3.0, 0.2, 0.0, 4, 2};
    with_values.total_volume = 1500000.0;
    with_values.vwap = 10.123456789;
    // JSON has no NaN or infinity, and the library dumps both as null, so the fast writer must do
    // the same.
    DepthUpdatePayload odd;
    odd.bids = {AggregatedLevel{std::nan(""), 1, {{"X", 1}}}};
    odd.metrics.cum100 = std::numeric_limits<double>::infinity();
    for (const auto& p : {with_values, odd, DepthUpdatePayload{}}) {
        const auto fast = nlohmann::json::parse(frame_json(p));
        // Dumping and parsing again turns NaN into null; compared directly, NaN would not equal
        // even itself. Parsing both sides also keeps mere differences in number spelling, such as
        // 1e-7 and 1e-07, from failing the test.
        const auto slow = nlohmann::json::parse(to_json(p).dump());
        EXPECT_EQ(fast, slow) << frame_json(p);
    }
    // The parsed comparison ignores key order, so the start of the raw text is checked as well.
    EXPECT_TRUE(frame_json(odd).starts_with(R"({"bids":[{"price":null,"total_size":1,)"));
}

}  // namespace
}  // namespace quorvane::gui
