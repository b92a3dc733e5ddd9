// The broker session: conversions, the client-id fallback and its lines, and one session's
// broker side against the gateway stand-in.
#include "quorvane/broker/ibkr/convert.hpp"
#include "quorvane/broker/ibkr/ibkr_client.hpp"

#include "quorvane/core/log.hpp"
#include "quorvane/devkit/gateway_sim.hpp"
#include "quorvane/devkit/test_support.hpp"

#include <cmath>
#include <limits>

namespace quorvane::ibkr {
namespace {

using namespace quorvane::testing;
namespace msg = tws::msg;
using spdlog::level::debug;
using spdlog::level::info;
using spdlog::level::warn;
// Log target the expectations in this file match on. The release line in OneSessionsBrokerSide is
// the exception: it is logged under quorvane::ibkr_client.
constexpr std::string_view kTarget = "quorvane::ibkr";

// Runs the converters on hand-built messages, with no gateway and no runtime.
TEST(IbkrConvert, SizesSidesOperationsTimesAndVolumes) {
    struct Size {
        double in;
        std::int64_t out;
    };
    // Sizes are cut toward zero (199.9 gives 199, -0.5 gives 0), NaN becomes 0, and values beyond
    // 64 bits stop at the nearest limit. The last two kinds need their own handling because
    // casting them directly to an integer is undefined in C++.
    const Size sizes[] = {{199.9, 199},
                          {-0.5, 0},
                          {std::numeric_limits<double>::quiet_NaN(), 0},
                          {1e300, std::numeric_limits<std::int64_t>::max()},
                          {-1e300, std::numeric_limits<std::int64_t>::min()},
                          {200.0, 200}};
    for (const auto& s : sizes) EXPECT_EQ(to_shares(s.in), s.out) << s.in;

    // A row without a market maker gives an empty exchange rather than an error. The request id, 1
    // here, has no place in the update.
    const auto plain = to_depth_update(msg::DepthRow{1, 3, std::nullopt, 0, 1, 10.5, 200.0});
    EXPECT_EQ(plain, (DepthUpdate{3, BookSide::Bid, DepthOperation::Insert, 10.5, 200, ""}));
    struct Row {
        int operation, side;
        DepthOperation op;
        BookSide book_side;
    };
    // Unknown codes still convert: operation 7 counts as an update, and side 5 lands on the ask
    // like side 0. Of the sides tried here, only 1 gives the bid.
    const Row rows[] = {{7, 0, DepthOperation::Update, BookSide::Ask},
                        {2, 5, DepthOperation::Delete, BookSide::Ask},
                        {1, 1, DepthOperation::Update, BookSide::Bid}};
    for (const auto& r : rows) {
        const auto u = to_depth_update(msg::DepthRow{1, 0, "ARCA", r.operation, r.side, 1, 1});
        EXPECT_EQ(u.operation, r.op) << r.operation;
        EXPECT_EQ(u.side, r.book_side) << r.side;
        EXPECT_EQ(u.exchange, "ARCA");
    }

    // 14:05:09 UTC on 2023-11-15; midnight.
    EXPECT_EQ(utc_time_of_day(1'700'006'400 + 14 * 3600 + 5 * 60 + 9), "14:05:09");
    // 1'700'006'400 is exactly 19676 days of 86400 seconds, so nothing is left over and the clock
    // reads midnight.
    EXPECT_EQ(utc_time_of_day(1'700'006'400), "00:00:00");
    // The trade keeps only the time of day, 59 seconds past midnight, and its size is cut like a
    // depth size: 100.7 gives 100.
    EXPECT_EQ(to_trade_update(msg::Trade{1, 1'700'006'400 + 59, 187.3, 100.7, "NYSE"}),
              (TradeUpdate{"00:00:59", 187.3, 100, "NYSE"}));

    // Size ticks of type 8 fill the volume and leave the average price at 0.0. The text ticks
    // below do the reverse, so each update carries one half.
    EXPECT_EQ(to_rt_volume(msg::TickSize{1, 8, 1234567}), (RtVolumeUpdate{1234567.0, 0.0}));
    for (int other : {0, 3, 5}) EXPECT_EQ(to_rt_volume(msg::TickSize{1, other, 10}), std::nullopt);
    struct Text {
        const char* value;
        std::optional<double> vwap;
    };
    // The average price is the fifth field between semicolons. Empty fields before it do no harm,
    // but a fifth field that is missing, empty or not a number gives no update at all.
    const Text texts[] = {{"701.28;1;1348075471534;67854;187.4312;true", 187.4312},
                          {";;1348075471534;67854;187.4312;false", 187.4312},
                          {"701.28;1;1348075471534;67854", std::nullopt},
                          {"701.28;1;1348075471534;67854;;true", std::nullopt},
                          {"701.28;1;1348075471534;67854;abc;true", std::nullopt}};
    for (const auto& t : texts) {
        const auto v = to_rt_volume(msg::TickString{1, 48, t.value});
        if (t.vwap) {
            ASSERT_TRUE(v) << t.value;
            EXPECT_EQ(*v, (RtVolumeUpdate{0.0, *t.vwap})) << t.value;
        } else {
            EXPECT_EQ(v, std::nullopt) << t.value;
        }
    }
    // This text does have a fifth field, so it is the tick type, 45 instead of 48, that rules it
    // out.
    EXPECT_EQ(to_rt_volume(msg::TickString{1, 45, "1;2;3;4;5"}), std::nullopt);
}

class IbkrTest : public ::testing::Test {
  protected:
    // Declared first, so destroyed last: the gateway is started on this runtime's executor.
    rt::Runtime rt{2};
    log::Capture logs;
    std::unique_ptr<gateway_sim::GatewaySim> gateway;

    // Returns void because ASSERT_TRUE can only be used in a function that does.
    void start(gateway_sim::Config cfg = {}) {
        auto g = gateway_sim::GatewaySim::start(rt.executor(), std::move(cfg));
        ASSERT_TRUE(g) << g.error().text;
        gateway = std::move(*g);
    }
    // Needs start() first, since the port is read from the running gateway. client_id keeps its
    // default of 1100, which is where the ids expected in the tests begin.
    config::Args args() const {
        config::Args a;
        a.host = "127.0.0.1";
        a.port = gateway->port();
        return a;
    }
    std::string address() const { return "127.0.0.1:" + std::to_string(gateway->port()); }
    // `attempt` counts from zero but the line counts from one: attempt 2 gives ", retry 3/10", and
    // attempt 0 has no retry part.
    std::string connecting(std::int64_t id, int attempt) const {
        const std::string retry =
            attempt == 0 ? "" : ", retry " + std::to_string(attempt + 1) + "/10";
        return "Connecting to IBKR at " + address() + " (client_id=" + std::to_string(id) + retry +
               ")";
    }
    void TearDown() override {
        // A test may already have stopped and released the gateway itself.
        if (gateway) gateway->stop();
    }
};

TEST_F(IbkrTest, TakenIdsAreSkippedWithTheirLines) {
    gateway_sim::Config cfg;
    // The first two ids fail, so the session must come up on the third attempt with 1102.
    cfg.ids_in_use = {1100, 1101};
    start(cfg);
    auto client = run_on(rt, connect(rt.executor(), args()));
    ASSERT_TRUE(client) << client.error().text;
    EXPECT_TRUE(logs.contains(warn, kTarget, "Client ID 1100 in use, trying 1101"));
    EXPECT_TRUE(logs.contains(warn, kTarget, "Client ID 1101 in use, trying 1102"));
    EXPECT_TRUE(logs.contains(info, kTarget, connecting(1102, 2)));
    EXPECT_TRUE(logs.contains(
        warn, kTarget, "Connected with alternate client_id=1102 (original 1100 was in use)"));
    EXPECT_TRUE(logs.contains(info, kTarget, "Connected to IBKR at " + address()));
}

TEST_F(IbkrTest, AllTenIdsTakenReturnsTheLastError) {
    gateway_sim::Config cfg;
    // Marks fifteen ids, more than the ten attempts can reach (1100 to 1109), so going on past the
    // limit would fail too and show in the counts below.
    for (std::int64_t id = 1100; id < 1115; ++id) cfg.ids_in_use.insert(id);
    start(cfg);
    auto client = run_on(rt, connect(rt.executor(), args()));
    ASSERT_FALSE(client);
    EXPECT_NE(client.error().text.find("326"), std::string::npos) << client.error().text;
    for (int attempt = 0; attempt < 10; ++attempt)
        EXPECT_TRUE(logs.contains(info, kTarget, connecting(1100 + attempt, attempt))) << attempt;
    std::size_t warnings = 0;
    for (const auto& r : logs.records())
        warnings += r.text.find(" in use, trying ") != std::string::npos;
    // One fewer than the attempts: after the tenth refusal there is no next id to announce.
    EXPECT_EQ(warnings, 9u);
    // Each attempt opens a connection of its own.
    EXPECT_EQ(gateway->stats().connections, 10u);
}

TEST_F(IbkrTest, ARefusedConnectionIsReturnedAfterOneAttempt) {
    start();
    // Taken while the gateway still exists, because args() reads its port. After the stop nothing
    // listens there.
    auto a = args();
    gateway->stop();
    gateway.reset();
    auto client = run_on(rt, connect(rt.executor(), a));
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error().text, "connect: Connection refused");
    std::size_t attempts = 0;
    // Each comparison adds 0 or 1. A count of one shows that only an id in use leads to another
    // attempt, not a refused connection.
    for (const auto& r : logs.records()) attempts += r.text.starts_with("Connecting to IBKR");
    EXPECT_EQ(attempts, 1u);
}

// A whole session's broker side: records on all four channels; the stop releases the session's
// own handle once while the subscriptions keep the connection.
TEST_F(IbkrTest, OneSessionsBrokerSide) {
    gateway_sim::Config cfg;
    cfg.rate = 2000;
    start(cfg);
    auto [stop_tx, stop] = rt::stop_signal(rt.executor());
    auto feeds = run_on(rt, ibkr_client::subscribe(rt.executor(), args(), "AAPL", stop));
    ASSERT_TRUE(feeds) << feeds.error().text;
    EXPECT_EQ(take(rt, feeds->depth, 20).size(), 20u);  // ten rows a side first
    EXPECT_GE(take(rt, feeds->trades, 1).size(), 1u);
    EXPECT_GE(take(rt, feeds->volume, 2).size(), 2u);
    const auto company = take(rt, feeds->company, 1);
    ASSERT_EQ(company.size(), 1u);
    EXPECT_EQ(company[0], (CompanyInfo{"APPLE INC", "Technology", "Computers"}));
    EXPECT_TRUE(logs.contains(info, kTarget, "AAPL: APPLE INC | Technology / Computers"));
    EXPECT_TRUE(logs.contains(info, kTarget, "Market depth subscription active for AAPL"));

    // A false value must not release anything by itself; over both sends the release line may
    // appear only once.
    stop_tx.send(false);
    stop_tx.send(true);
    EXPECT_TRUE(eventually([&] {
        return logs.count(info, "quorvane::ibkr_client",
                          "IBKR direct connection released for AAPL") == 1;
    }));
    // Still streaming: the depth task holds the connection.
    EXPECT_EQ(take(rt, feeds->depth, 5).size(), 5u);

    // The consumer goes: the next row says so and the task ends.
    feeds->depth.close();
    EXPECT_TRUE(eventually([&] {
        return logs.contains(debug, kTarget, "Depth receiver dropped for AAPL") &&
               logs.contains(warn, kTarget, "Market depth stream ended for AAPL");
    }));
    // Aborting is only a request, so the test waits until each task reports that it has finished
    // before the feeds and the gateway go away.
    for (auto& t : feeds->tasks) t.abort();
    EXPECT_TRUE(eventually([&] {
        return std::all_of(feeds->tasks.begin(), feeds->tasks.end(),
                           [](const rt::TaskHandle& t) { return t.is_finished(); });
    }));
}

TEST_F(IbkrTest, ARefusedDepthRequestAndAnUnknownSymbol) {
    gateway_sim::Config cfg;
    cfg.depth_error = 10092;
    cfg.unknown_symbol = true;
    cfg.end_after = 20;
    start(cfg);
    auto client = run_on(rt, connect(rt.executor(), args()));
    ASSERT_TRUE(client) << client.error().text;
    // An unknown symbol yields an empty result and a warning, not an error the caller has to
    // handle.
    EXPECT_EQ(run_on(rt, fetch_company_info(*client, "ZZZZ")), std::nullopt);
    EXPECT_TRUE(logs.contains(warn, kTarget, "No contract details found for ZZZZ"));
    // The call itself reports no failure. The gateway's refusal arrives later on the stream and
    // shows up only as a warning.
    auto depth = subscribe_depth(rt.executor(), *client, "AAPL", 10);
    EXPECT_TRUE(eventually([&] {
        return logs.contains(
            warn, kTarget,
            "Depth error for AAPL: error 10092: Deep market data is not supported for this "
            "request");
    }));
    // The trades use the same client as the refused depth request, so that refusal must leave the
    // connection usable.
    auto trades = subscribe_trades(rt.executor(), *client, "AAPL");
    // The gateway ends the stream after 20 messages: every trade arrives, then the end.
    EXPECT_EQ(take(rt, trades.records, 100).size(), 20u);
    EXPECT_TRUE(eventually([&] {
        return logs.contains(warn, kTarget, "Trade tick stream ended for AAPL") &&
               logs.contains(warn, kTarget, "Market depth stream ended for AAPL");
    }));
}

}  // namespace
}  // namespace quorvane::ibkr
