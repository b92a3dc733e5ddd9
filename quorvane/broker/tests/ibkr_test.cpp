// The broker session: conversions, the client-id fallback and its lines, and one session's
// broker side against the gateway stand-in.
#include "quorvane/broker/ibkr/convert.hpp"
#include "quorvane/broker/ibkr/depth_list.hpp"
#include "quorvane/broker/ibkr/ibkr_client.hpp"

#include "quorvane/core/book.hpp"

#include "quorvane/core/log.hpp"
#include "quorvane/core/text.hpp"
#include "quorvane/devkit/gateway_sim.hpp"
#include "quorvane/devkit/test_support.hpp"

#include <algorithm>
#include <cmath>
#include <future>
#include <limits>
#include <mutex>

namespace quorvane::ibkr {
namespace {

using namespace quorvane::testing;
namespace msg = tws::msg;
using spdlog::level::debug;
using spdlog::level::info;
using spdlog::level::warn;
// Checks the broker code at two levels. The conversion and row-list tests are pure: gateway
// messages become DepthUpdate, TradeUpdate or RtVolumeUpdate values, and DepthRowList turns
// numbered gateway rows into slot writes that apply_update puts into an L2Book. The IbkrTest
// fixture runs connect, subscribe and fetch_company_info against a gateway simulated in the same
// process, over loopback. A test starts that gateway first, because the port, the address and the
// expected log lines are read from it, then compares channels, captured logs and the gateway's own
// counters. The work runs on other threads, so results are awaited with eventually before they are
// compared.
constexpr std::string_view kTarget = "quorvane::ibkr";

TEST(IbkrConvert, SizesSidesOperationsTimesAndVolumes) {
    struct Size {
        double in;
        std::int64_t out;
    };
    // Fractions are cut toward zero, so 199.9 gives 199 and -0.5 gives 0. NaN becomes 0 and values
    // beyond 64 bits stop at the nearest limit, since a plain cast of such a double to an integer
    // is undefined behaviour.
    const Size sizes[] = {{199.9, 199},
                          {-0.5, 0},
                          {std::numeric_limits<double>::quiet_NaN(), 0},
                          {1e300, std::numeric_limits<std::int64_t>::max()},
                          {-1e300, std::numeric_limits<std::int64_t>::min()},
                          {200.0, 200}};
    for (const auto& s : sizes) EXPECT_EQ(to_shares(s.in), s.out) << s.in;

    // Operation 0 is an insert and side 1 is a bid. The row carries no market maker, and the
    // update then has an empty exchange instead of being refused.
    const auto plain = to_depth_update(msg::DepthRow{1, 3, std::nullopt, 0, 1, 10.5, 200.0});
    ASSERT_TRUE(plain);
    EXPECT_EQ(*plain, (DepthUpdate{3, BookSide::Bid, DepthOperation::Insert, 10.5, 200, ""}));
    struct Row {
        int operation, side;
        DepthOperation op;
        BookSide book_side;
    };
    // Unknown codes that fit in 32 bits are still accepted: operation 7 is taken as an update, and
    // side 5 as an ask because only 1 means bid. This differs from the out-of-range numbers below,
    // which give an error.
    const Row rows[] = {{7, 0, DepthOperation::Update, BookSide::Ask},
                        {2, 5, DepthOperation::Delete, BookSide::Ask},
                        {1, 1, DepthOperation::Update, BookSide::Bid}};
    for (const auto& r : rows) {
        const auto u = to_depth_update(msg::DepthRow{1, 0, "ARCA", r.operation, r.side, 1, 1});
        ASSERT_TRUE(u);
        EXPECT_EQ(u->operation, r.op) << r.operation;
        EXPECT_EQ(u->side, r.book_side) << r.side;
        EXPECT_EQ(u->exchange, "ARCA");
    }
    // Numbers the book cannot take are refused, never wrapped into others.
    constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
    constexpr double kInf = std::numeric_limits<double>::infinity();
    struct Refused {
        msg::DepthRow row;
        const char* says;
    };
    // The values sit just past the limits or would turn into valid ones if cut to 32 bits:
    // 4294967296 is 2^32 and would become position 0, 4294967297 would become position 1, or side
    // 1, a bid. 2147483648 and -2147483649 are one step outside the signed range. 1e308 is finite,
    // so a test for NaN and infinity alone would let it through.
    const Refused refused[] = {
        {{1, 4294967296, "X", 0, 1, 10, 1}, "position 4294967296 is beyond the 32-bit range"},
        {{1, 4294967297, "X", 0, 1, 10, 1}, "position 4294967297 is beyond the 32-bit range"},
        {{1, 2147483648, "X", 0, 1, 10, 1}, "position 2147483648 is beyond the 32-bit range"},
        {{1, 0, "X", -2147483649, 1, 10, 1}, "operation -2147483649 is beyond the 32-bit range"},
        {{1, 0, "X", 0, 4294967297, 10, 1}, "side 4294967297 is beyond the 32-bit range"},
        {{1, 0, "X", 0, 1, kNaN, 1}, "price nan is not a price the book can hold"},
        {{1, 0, "X", 0, 1, kInf, 1}, "price inf is not a price the book can hold"},
        {{1, 0, "X", 0, 1, -kInf, 1}, "price -inf is not a price the book can hold"},
        {{1, 0, "X", 0, 1, 1e308, 1}, "price 1e+308 is not a price the book can hold"},
    };
    for (const auto& r : refused) {
        const auto u = to_depth_update(r.row);
        ASSERT_FALSE(u) << r.says;
        EXPECT_EQ(u.error().text, r.says);
    }

    // 14:05:09 UTC on 2023-11-15; midnight.
    EXPECT_EQ(utc_time_of_day(1'700'006'400 + 14 * 3600 + 5 * 60 + 9), "14:05:09");
    // 1,700,006,400 is exactly 19,676 days of 86,400 seconds, so nothing is left over and the time
    // is midnight. The case above adds 50,709 seconds, which is 14:05:09.
    EXPECT_EQ(utc_time_of_day(1'700'006'400), "00:00:00");
    // The trade size follows the same cut toward zero as to_shares, so 100.7 becomes 100, while
    // the price passes through unchanged.
    EXPECT_EQ(to_trade_update(msg::Trade{1, 1'700'006'400 + 59, 187.3, 100.7, "NYSE"}),
              (TradeUpdate{"00:00:59", 187.3, 100, "NYSE"}));

    // A size tick of type 8 fills only the volume and leaves the second field at 0.0. The string
    // ticks below do the reverse, so a 0.0 in either field means that this message did not carry
    // that value.
    EXPECT_EQ(to_rt_volume(msg::TickSize{1, 8, 1234567}), (RtVolumeUpdate{1234567.0, 0.0}));
    for (int other : {0, 3, 5}) EXPECT_EQ(to_rt_volume(msg::TickSize{1, other, 10}), std::nullopt);
    struct Text {
        const char* value;
        std::optional<double> vwap;
    };
    // The text is split at semicolons and the fifth field is the VWAP. Empty price and size fields
    // at the front do no harm, but a fifth field that is absent, empty or not a number yields no
    // update at all.
    const Text texts[] = {{"701.28;1;1348075471534;67854;187.4312;true", 187.4312},
                          {";;1348075471534;67854;187.4312;false", 187.4312},
                          {"701.28;1;1348075471534;67854", std::nullopt},
                          {"701.28;1;1348075471534;67854;;true", std::nullopt},
                          {"701.28;1;1348075471534;67854;abc;true", std::nullopt}};
    for (const auto& t : texts) {
        // The string also holds a volume, 67854, yet the expected update has 0.0 there: only the
        // VWAP is taken from it.
        const auto v = to_rt_volume(msg::TickString{1, 48, t.value});
        if (t.vwap) {
            ASSERT_TRUE(v) << t.value;
            EXPECT_EQ(*v, (RtVolumeUpdate{0.0, *t.vwap})) << t.value;
        } else {
            EXPECT_EQ(v, std::nullopt) << t.value;
        }
    }
    // The fifth field here is a valid number, so it is the tick type, 45 instead of 48, that makes
    // the conversion return nothing.
    EXPECT_EQ(to_rt_volume(msg::TickString{1, 45, "1;2;3;4;5"}), std::nullopt);
}

// ---- the gateway's rows as a list ------------------------------------------------------------

// One side of a ladder as the viewer shows it: price, total size and the exchanges at each level
// (sorted, since rows of equal size have no fixed order).
struct Level {
    double price;
    std::int64_t size;
    std::vector<std::string> exchanges;
    // Equality covers price, total size and exchange names. Prices are compared as exact doubles,
    // so both ladders must carry the same price value and not merely a close one.
    bool operator==(const Level&) const = default;
};
using Ladder = std::vector<Level>;

// GoogleTest finds this overload by argument-dependent lookup and uses it in failure messages, for
// example 10.03x200. Exchanges are not printed, so two levels that differ only there look alike in
// the output.
void PrintTo(const Level& l, std::ostream* os) {
    *os << l.price << "x" << l.size;
}

Ladder ladder(const L2Book& book, BookSide side) {
    const bool bids = side == BookSide::Bid;
    Ladder out;
    for (const auto& level : L2Book::aggregate(bids ? book.bids : book.asks, 1000, bids)) {
        Level l{level.price, level.total_size, {}};
        // Only the exchange names are kept. The size of each exchange is dropped, so a comparison
        // of ladders checks the total of a level and who is in it, not how the total is shared
        // out.
        for (const auto& [exchange, size] : level.exchanges) l.exchanges.push_back(exchange);
        std::sort(l.exchanges.begin(), l.exchanges.end());
        out.push_back(std::move(l));
    }
    return out;
}

// The gateway's side as a ladder: its rows are already in price order, best first.
Ladder ladder(const std::vector<gateway_sim::DepthLevel>& rows) {
    Ladder out;
    for (const auto& r : rows) {
        // A new level begins when the price key differs from that of the last level, which relies
        // on equal prices being adjacent. Rows of 10.03 for 100, 10.03 for 200 and 10.02 for 50
        // give two levels, 300 at 10.03 and 50 at 10.02.
        if (out.empty() || price_key(out.back().price) != price_key(r.price))
            out.push_back(Level{r.price, 0, {}});
        out.back().size += r.size;
        out.back().exchanges.push_back(r.maker);
    }
    for (auto& l : out) std::sort(l.exchanges.begin(), l.exchanges.end());
    return out;
}

// Each row has the same maker, so the list tests tell rows apart by position, side, price and size
// only. Deletes pass a price of 0, as only their position and side matter.
DepthUpdate row(int position, DepthOperation op, double price, std::int64_t size = 100,
                BookSide side = BookSide::Bid) {
    return DepthUpdate{position, side, op, price, size, "NSDQ"};
}
constexpr auto kInsert = DepthOperation::Insert;
constexpr auto kUpdate = DepthOperation::Update;
constexpr auto kDelete = DepthOperation::Delete;

// Rows as the gateway numbers them, through the list, into a book: what the ladder shows.
TEST(DepthRowList, TheBookFollowsTheGatewaysList) {
    struct Case {
        const char* name;
        std::vector<DepthUpdate> rows;  // after three bids 10.03, 10.02, 10.01 (three at most)
        std::vector<double> bids;       // the ladder's prices after them, best first
        // The last fault reported by the case's own rows. Leaving it at None is a check too: such
        // a case must finish without any fault.
        RowFault fault = RowFault::None;
    };
    // Faults are reported, but some rows still take effect. In the append cases the delete at 2
    // leaves slots 0 and 1, so an insert at 7 or an update at 5 lands in slot 2 as the third bid.
    // A negative position, a delete past the end and an insert at 3 when three rows were requested
    // leave the side as it was.
    const Case cases[] = {
        {"insert at 0 with a full side moves the rest down",
         {row(0, kInsert, 10.04)},
         {10.04, 10.03, 10.02}},
        {"delete in the middle pulls the rows below up", {row(1, kDelete, 0)}, {10.03, 10.01}},
        {"update replaces one row", {row(2, kUpdate, 10.005)}, {10.03, 10.02, 10.005}},
        {"insert at the last row drops the row pushed out",
         {row(2, kInsert, 10.015)},
         {10.03, 10.02, 10.015}},
        {"delete at the top, then a new best",
         {row(0, kDelete, 0), row(0, kInsert, 10.05)},
         {10.05, 10.02, 10.01}},
        {"insert past the end appends",
         {row(2, kDelete, 0), row(7, kInsert, 9.99)},
         {10.03, 10.02, 9.99},
         RowFault::InsertPastEnd},
        {"update past the end appends",
         {row(2, kDelete, 0), row(5, kUpdate, 9.99)},
         {10.03, 10.02, 9.99},
         RowFault::UpdatePastEnd},
        {"update of the row after the last appends",
         {row(2, kDelete, 0), row(2, kUpdate, 9.99)},
         {10.03, 10.02, 9.99},
         RowFault::UpdatePastEnd},
        {"delete past the end changes nothing",
         {row(3, kDelete, 0)},
         {10.03, 10.02, 10.01},
         RowFault::DeletePastEnd},
        {"negative position is skipped",
         {row(-1, kInsert, 10.09)},
         {10.03, 10.02, 10.01},
         RowFault::NegativePosition},
        {"nothing grows past the rows requested",
         {row(3, kInsert, 9.99)},
         {10.03, 10.02, 10.01},
         RowFault::BeyondRows},
    };
    for (const auto& c : cases) {
        // List and book are made afresh for each case, since both keep rows between calls and one
        // case would otherwise start from the result of another. The limit of three equals the
        // number of bids put in first, so the side is full.
        DepthRowList list(3);
        L2Book book("AAPL");
        std::vector<DepthUpdate> out;
        RowFault last = RowFault::None;
        // The single ask is there to show that bid rows do not disturb the other side. Its price
        // lies above the bids.
        for (const auto& r : {row(0, kInsert, 10.03), row(1, kInsert, 10.02),
                              row(2, kInsert, 10.01), row(0, kInsert, 10.10, 100, BookSide::Ask)})
            list.apply(r, out);
        for (const auto& r : c.rows) {
            if (const auto fault = list.apply(r, out); fault != RowFault::None) last = fault;
        }
        // The writes of the setup rows are still in out, and the empty book needs them. They are
        // applied in the order produced, because a later write to a slot replaces an earlier one.
        for (auto& u : out) apply_update(book, std::move(u));
        std::vector<double> bids;
        for (const auto& l : ladder(book, BookSide::Bid)) bids.push_back(l.price);
        EXPECT_EQ(bids, c.bids) << c.name;
        EXPECT_EQ(last, c.fault) << c.name;
        EXPECT_EQ(ladder(book, BookSide::Ask).size(), 1u) << c.name << ": the other side stays";
    }
}

// The slot writes of one insert: the rows that move first, then the new row; and the clear that
// the gateway's reset asks for, after which a fresh book starts from nothing.
TEST(DepthRowList, SlotWritesAndTheReset) {
    DepthRowList list(3);
    std::vector<DepthUpdate> out;
    list.apply(row(0, kInsert, 10.02, 200), out);
    list.apply(row(1, kInsert, 10.01, 300), out);
    // Dropping the two setup writes leaves only what the next insert produces, so the comparison
    // below can be exact.
    out.clear();
    EXPECT_EQ(list.apply(row(0, kInsert, 10.03, 100), out), RowFault::None);
    // The gateway's insert comes out as plain updates by slot: 10.02 goes from slot 0 to 1, 10.01
    // from 1 to 2, and 10.03 takes slot 0. The shift has already been done in the list, so the
    // book must not shift again.
    const std::vector<DepthUpdate> moved = {
        {1, BookSide::Bid, kUpdate, 10.02, 200, "NSDQ"},
        {2, BookSide::Bid, kUpdate, 10.01, 300, "NSDQ"},
        {0, BookSide::Bid, kUpdate, 10.03, 100, "NSDQ"},
    };
    EXPECT_EQ(out, moved);

    out.clear();
    list.apply(row(0, kInsert, 10.20, 100, BookSide::Ask), out);
    L2Book book("AAPL");
    // These three writes cover every bid slot in use, so the fresh book is complete although the
    // earlier setup writes were discarded.
    for (auto& u : moved) apply_update(book, u);
    for (auto& u : out) apply_update(book, u);
    out.clear();
    list.clear(out);
    // Three bid slots and one ask slot are in use, which makes four deletes.
    EXPECT_EQ(out.size(), 4u) << "a delete for every slot written";
    for (auto& u : out) apply_update(book, u);
    EXPECT_TRUE(book.bids.empty() && book.asks.empty());
    EXPECT_EQ(list.size(BookSide::Bid), 0u);
    out.clear();
    // The same list is used again after the clear. Had any old bid remained, this insert at 0
    // would also have produced writes for the rows it moved.
    list.apply(row(0, kInsert, 9.50), out);
    EXPECT_EQ(out, (std::vector<DepthUpdate>{{0, BookSide::Bid, kUpdate, 9.50, 100, "NSDQ"}}));
}

class IbkrTest : public ::testing::Test {
  protected:
    // Members are destroyed in reverse order, so the runtime, declared first, outlives the log
    // capture and the gateway that runs on its executor. Keep it first.
    rt::Runtime rt{2};
    log::Capture logs;
    std::unique_ptr<gateway_sim::GatewaySim> gateway;

    // The helper returns void because GoogleTest's ASSERT macros need that. It must run before
    // args, address, connecting or subscribe, all of which read the gateway's port.
    void start(gateway_sim::Config cfg = {}) {
        auto g = gateway_sim::GatewaySim::start(rt.executor(), std::move(cfg));
        ASSERT_TRUE(g) << g.error().text;
        gateway = std::move(*g);
    }
    Gateway args() const {
        Gateway a;
        a.port = gateway->port();
        return a;
    }
    // A session's broker side, its channels made here as a session makes them.
    struct BrokerSide {
        FeedReceivers rx;
        rt::TaskHandle task;
    };
    // The sending ends move into the broker side and the receiving ends go back to the test
    // together with the task. If subscribing fails, its error is returned and the receivers are
    // dropped with this scope.
    Result<BrokerSide> subscribe(rt::StopSignal stop, ibkr_client::Options options = {}) {
        auto [tx, rx] = make_feed_channels(rt.executor());
        auto task = run_on(rt, ibkr_client::subscribe(rt.executor(), args(), "AAPL", std::move(tx),
                                                      std::move(stop), options));
        if (!task) return task.error();
        return BrokerSide{std::move(rx), std::move(*task)};
    }
    std::string address() const { return "127.0.0.1:" + std::to_string(gateway->port()); }
    // The attempt counts from zero but the line counts from one, and the first attempt carries no
    // retry text. connecting(1102, 2) therefore ends in (client_id=1102, retry 3/10).
    std::string connecting(std::int64_t id, int attempt) const {
        const std::string retry =
            attempt == 0 ? "" : ", retry " + std::to_string(attempt + 1) + "/10";
        return "Connecting to IBKR at " + address() + " (client_id=" + std::to_string(id) + retry +
               ")";
    }
    // Some tests stop and reset the gateway themselves, hence the null check.
    void TearDown() override {
        if (gateway) gateway->stop();
    }
};

TEST_F(IbkrTest, TakenIdsAreSkippedWithTheirLines) {
    gateway_sim::Config cfg;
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
    // Fifteen ids are taken, 1100 to 1114, while only 1100 to 1109 may be tried. The eleventh id
    // is taken as well, so a fallback that went too far would show in the counts and not as a
    // lucky success.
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
    // One fewer than the attempts: the tenth refusal has no next id to announce.
    EXPECT_EQ(warnings, 9u);
    // Each id is tried on a connection of its own.
    EXPECT_EQ(gateway->stats().connections, 10u);
}

TEST_F(IbkrTest, ARefusedConnectionIsReturnedAfterOneAttempt) {
    start();
    // The arguments are copied out while the gateway still exists, because its port cannot be read
    // after the reset below.
    auto a = args();
    gateway->stop();
    gateway.reset();
    auto client = run_on(rt, connect(rt.executor(), a));
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error().text, "connect: Connection refused");
    std::size_t attempts = 0;
    for (const auto& r : logs.records()) attempts += r.text.starts_with("Connecting to IBKR");
    // Only an id in use moves on to the next id. A refused connection would fail the same way for
    // every id, so it is returned at once.
    EXPECT_EQ(attempts, 1u);
}

// A whole session's broker side: records on all four channels; the stop releases the connection
// and ends the whole broker side at once.
TEST_F(IbkrTest, OneSessionsBrokerSide) {
    gateway_sim::Config cfg;
    cfg.rate = 2000;
    start(cfg);
    auto [stop_tx, stop] = rt::stop_signal(rt.executor());
    auto feeds = subscribe(stop);
    ASSERT_TRUE(feeds) << feeds.error().text;
    EXPECT_EQ(take(rt, feeds->rx.depth, 20).size(), 20u);  // ten rows a side first
    EXPECT_GE(take(rt, feeds->rx.trades, 1).size(), 1u);
    EXPECT_GE(take(rt, feeds->rx.volume, 2).size(), 2u);
    const auto company = take(rt, feeds->rx.company, 1);
    ASSERT_EQ(company.size(), 1u);
    EXPECT_EQ(company[0], (CompanyInfo{"APPLE INC", "Technology", "Computers"}));
    EXPECT_TRUE(logs.contains(info, kTarget, "AAPL: APPLE INC | Technology / Computers"));
    EXPECT_TRUE(logs.contains(info, kTarget, "Market depth subscription active for AAPL"));
    // The gateway sends no status texts or LULD bands: those channels end at once.
    EXPECT_TRUE(feeds->rx.status.ended());
    EXPECT_TRUE(feeds->rx.luld.ended());

    stop_tx.send(true);
    EXPECT_TRUE(eventually([&] { return feeds->task.is_finished(); }));
    EXPECT_EQ(logs.count(info, "quorvane::ibkr_client", "IBKR direct connection released for AAPL"),
              1u);
    // The connection is gone with it: what was queued drains, then every channel ends.
    take(rt, feeds->rx.depth, 100'000);
    // A channel counts as ended only when its queue is empty as well as closed, which is why the
    // remaining rows are taken first.
    EXPECT_TRUE(feeds->rx.depth.ended());
    EXPECT_TRUE(eventually([&] { return gateway->stats().sessions == 1; }));
}

// The book the session builds from the gateway's rows, through resets, is the gateway's own book
// once the gateway goes quiet, level by level and exchange by exchange.
TEST_F(IbkrTest, TheBookIsTheGatewaysListThroughResets) {
    gateway_sim::Config cfg;
    cfg.rate = 0;
    cfg.depth_reset_after = 700;
    cfg.stall_after = 3'000;
    start(cfg);
    auto [stop_tx, stop] = rt::stop_signal(rt.executor());
    auto feeds = subscribe(stop);
    ASSERT_TRUE(feeds) << feeds.error().text;
    BookSink sink(rt, std::move(feeds->rx.depth));
    ASSERT_TRUE(eventually([&] { return gateway->stats().stalled == 1; }));
    // Guards the purpose of the test: without several resets the comparison below would say
    // nothing about clearing and refilling the book.
    ASSERT_GE(gateway->stats().depth_resets, 3u);
    // The gateway is quiet now: once every row it sent is applied, the books are the same.
    const auto gateway_book = gateway->book();
    EXPECT_TRUE(eventually([&] {
        const auto book = sink.book();
        return ladder(book, BookSide::Bid) == ladder(gateway_book.bids) &&
               ladder(book, BookSide::Ask) == ladder(gateway_book.asks);
    }));
    // The same comparison is repeated on one copy so that a mismatch prints the levels of each
    // side, where the wait above could only report that time ran out.
    const auto book = sink.book();
    EXPECT_EQ(ladder(book, BookSide::Bid), ladder(gateway_book.bids)) << "bids";
    EXPECT_EQ(ladder(book, BookSide::Ask), ladder(gateway_book.asks)) << "asks";
    // Two empty books would compare equal, so both sides must hold rows. This also makes sure
    // there is a best bid and a best ask to compare below.
    ASSERT_FALSE(gateway_book.bids.empty());
    ASSERT_FALSE(gateway_book.asks.empty());
    EXPECT_LT(*book.best_bid(), *book.best_ask());
    // Each reset must be logged exactly once, so the number of lines has to equal the gateway's
    // own count.
    EXPECT_EQ(logs.count(info, kTarget, "Depth reset by the gateway; book cleared"),
              gateway->stats().depth_resets.load());
    stop_tx.send(true);
}

// A lost gateway connection mid-session: the book is cleared, the broker side connects again
// after the delay and subscribes afresh; its channels never end meanwhile.
TEST_F(IbkrTest, ALostConnectionIsMadeAgainWithAClearedBook) {
    gateway_sim::Config cfg;
    cfg.rate = 5000;
    cfg.end_after = 400;
    start(cfg);
    auto [stop_tx, stop] = rt::stop_signal(rt.executor());
    ibkr_client::Options options;
    options.reconnect_delay = std::chrono::milliseconds(100);
    auto feeds = subscribe(stop, options);
    ASSERT_TRUE(feeds) << feeds.error().text;
    BookSink sink(rt, std::move(feeds->rx.depth));
    // Three depth requests mean the first connection and two more after losses, which is why at
    // least two clears of the book and two reconnect lines are expected next.
    ASSERT_TRUE(eventually([&] { return gateway->stats().depth_requests >= 3; }));
    ASSERT_TRUE(eventually([&] { return sink.emptied() >= 2; }));
    EXPECT_GE(logs.count(info, "quorvane::ibkr_client", "Broker connection lost, reconnecting..."),
              2u);
    // The count is taken after the reconnects, so another hundred rows on top of it can only be
    // rows applied since then.
    const auto applied = sink.applied();
    EXPECT_TRUE(eventually([&] { return sink.applied() > applied + 100; })) << "rows flow again";
    EXPECT_FALSE(sink.ended());
    // The company line came once, from the first connection.
    EXPECT_EQ(take(rt, feeds->rx.company, 5, std::chrono::milliseconds(200)).size(), 1u);
    stop_tx.send(true);
    EXPECT_TRUE(eventually([&] { return feeds->task.is_finished(); }));
}

// Rows a hostile gateway writes: numbers beyond the 32-bit range are skipped, never wrapped onto
// real rows (2^32 would be row 0, and its bid above every ask), prices that are no prices too,
// each kind said once; a maker that is not UTF-8 arrives as clean text.
TEST_F(IbkrTest, RowsWithNumbersTheBookCannotTakeAreSkippedOnce) {
    gateway_sim::Config cfg;
    cfg.rate = 0;
    cfg.stall_after = 100;
    // The fields are text, in the order position, maker, operation, side, price and size, so
    // numbers too large for the real types can be sent. The first eight rows must be refused; the
    // last is a valid update of bid slot 0 to 1.5 that differs only in its maker's bytes.
    cfg.odd_depth_rows = {
        {"4294967296", "WRAP", "0", "1", "999.99", "100"},  // position 2^32
        {"4294967297", "WRAP", "0", "1", "999.98", "100"},
        {"2147483648", "WRAP", "0", "1", "999.97", "100"},
        {"1", "WRAP", "0", "4294967297", "999.96", "100"},  // side 2^32 + 1
        {"1", "WRAP", "4294967296", "1", "999.95", "100"},  // operation 2^32
        {"1", "NUMB", "1", "1", "nan", "100"},
        {"1", "NUMB", "1", "1", "Infinity", "100"},
        {"1", "NUMB", "1", "1", "1e308", "100"},
        {"0", "BAD\xff\xfe\x1b[2J", "1", "1", "1.5", "100"},
    };
    start(cfg);
    auto [stop_tx, stop] = rt::stop_signal(rt.executor());
    auto feeds = subscribe(stop);
    ASSERT_TRUE(feeds) << feeds.error().text;
    BookSink sink(rt, std::move(feeds->rx.depth));
    ASSERT_TRUE(eventually([&] { return gateway->stats().stalled == 1; }));
    // The price 1.5 belongs to the one acceptable odd row, so its arrival tells that the book is
    // ready to be examined.
    EXPECT_TRUE(eventually([&] {
        const auto book = sink.book();
        return std::any_of(book.bids.begin(), book.bids.end(),
                           [](const auto& r) { return r.second.price == 1.5; });
    }));
    const auto book = sink.book();
    ASSERT_TRUE(book.best_bid() && book.best_ask());
    EXPECT_LT(*book.best_bid(), *book.best_ask()) << "never a crossed book";
    for (const auto* side : {&book.bids, &book.asks}) {
        for (const auto& [pos, row] : *side) {
            // Slots are numbered from 0 and ten rows a side are requested, so 9 is the highest.
            EXPECT_TRUE(pos >= 0 && pos < 10) << pos;
            EXPECT_NE(row.exchange, "WRAP");
            EXPECT_NE(row.exchange, "NUMB");
            EXPECT_TRUE(is_clean_text(row.exchange)) << row.exchange;
            if (row.price == 1.5) {
                // The bytes ff and fe are not valid UTF-8 and each becomes U+FFFD, written EF BF
                // BD. The escape byte 1b is removed, while the printable [2J after it stays.
                EXPECT_EQ(row.exchange, "BAD\xEF\xBF\xBD\xEF\xBF\xBD[2J");
            }
        }
    }
    std::size_t skipped_lines = 0;
    for (const auto& r : logs.records())
        skipped_lines += r.text.starts_with("Depth row for AAPL skipped");
    // Eight rows are refused, for position, side, operation and price, yet a single line is
    // written in all. It quotes the first of them and says that the rest are skipped as well.
    EXPECT_EQ(skipped_lines, 1u);
    EXPECT_TRUE(logs.contains(warn, kTarget,
                              "Depth row for AAPL skipped: position 4294967296 is beyond the "
                              "32-bit range; every such row is skipped"));
    stop_tx.send(true);
}

// A gateway that stops in the middle of a frame (16 MiB said, 1 MiB sent) is dropped once the
// frame has been under way for the limit, and made again; the link says why.
TEST_F(IbkrTest, AGatewayStuckInAFrameIsDroppedAndMadeAgain) {
    gateway_sim::Config cfg;
    cfg.rate = 1000;
    cfg.cut_frame_after = 50;
    start(cfg);
    auto [stop_tx, stop] = rt::stop_signal(rt.executor());
    // The channels are made here instead of through the fixture's subscribe, because the link
    // report has to be attached to the sending side before that is moved away.
    auto [tx, rx] = make_feed_channels(rt.executor());
    auto link = std::make_shared<feed::LinkReport>();
    tx.link = link;
    std::vector<feed::LinkState> states;
    // Link states are reported from the runtime's threads while the test thread reads the vector,
    // so both take this lock.
    std::mutex states_mutex;
    link->open([&](const feed::LinkState& s) {
        std::lock_guard lock(states_mutex);
        states.push_back(s);
    });
    auto gw = args();
    gw.frame_limit = std::chrono::milliseconds(600);
    ibkr_client::Options options;
    options.reconnect_delay = std::chrono::milliseconds(100);
    auto task = run_on(rt, ibkr_client::subscribe(rt.executor(), gw, "AAPL", std::move(tx),
                                                  std::move(stop), options));
    ASSERT_TRUE(task) << task.error().text;
    BookSink sink(rt, std::move(rx.depth));
    ASSERT_TRUE(eventually([&] { return gateway->stats().sessions >= 2; }));
    // 16,777,215 is 2^24 - 1 bytes, and 0.6 s is the frame limit of 600 ms set above.
    EXPECT_TRUE(logs.contains(warn, "quorvane::tws",
                              "gateway connection dropped: a frame of 16777215 bytes was begun "
                              "0.6 s ago and never finished"));
    // The loss must also reach the link report, as a Retrying state whose detail gives the same
    // cause as the log line.
    EXPECT_TRUE(eventually([&] {
        std::lock_guard lock(states_mutex);
        return std::any_of(states.begin(), states.end(), [](const feed::LinkState& s) {
            return s.kind == feed::LinkState::Kind::Retrying &&
                   s.detail.starts_with("broker connection dropped: a frame of 16777215 bytes");
        });
    }));
    stop_tx.send(true);
    EXPECT_TRUE(eventually([&] { return task->is_finished(); }));
}

// A gateway quiet between frames is left alone, however long.
TEST_F(IbkrTest, AGatewayQuietBetweenFramesStaysConnected) {
    gateway_sim::Config cfg;
    cfg.rate = 0;
    cfg.stall_after = 50;
    start(cfg);
    auto [stop_tx, stop] = rt::stop_signal(rt.executor());
    auto [tx, rx] = make_feed_channels(rt.executor());
    auto gw = args();
    gw.frame_limit = std::chrono::milliseconds(200);
    auto task = run_on(
        rt, ibkr_client::subscribe(rt.executor(), gw, "AAPL", std::move(tx), std::move(stop)));
    ASSERT_TRUE(task) << task.error().text;
    BookSink sink(rt, std::move(rx.depth));
    ASSERT_TRUE(eventually([&] { return gateway->stats().stalled == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(800));  // four limits of quiet
    // The limit runs from the start of a frame, so a connection with no frame under way has
    // nothing to time out. The session count and the log are checked separately, as a drop would
    // be logged before a new session appears.
    EXPECT_EQ(gateway->stats().sessions, 1u);
    EXPECT_FALSE(logs.any_contains("gateway connection dropped"));
    stop_tx.send(true);
}

// A second live connection asking for a client id already in use is refused (326), and the
// fallback takes the next id.
TEST_F(IbkrTest, AnIdHeldByALiveConnectionIsSkipped) {
    start();
    auto first = run_on(rt, connect(rt.executor(), args()));
    ASSERT_TRUE(first) << first.error().text;
    // The first client is still in scope, so its connection is open and id 1100 stays taken.
    auto second = run_on(rt, connect(rt.executor(), args()));
    ASSERT_TRUE(second) << second.error().text;
    EXPECT_TRUE(logs.contains(warn, kTarget, "Client ID 1100 in use, trying 1101"));
    EXPECT_TRUE(logs.contains(
        warn, kTarget, "Connected with alternate client_id=1101 (original 1100 was in use)"));
    EXPECT_EQ(gateway->stats().refused_ids, 1u);
}

// A gateway that takes the socket and says nothing (its "accept incoming connection?" dialog
// open), and one that never answers a contract-details request: both end at their time limit.
TEST_F(IbkrTest, SilentGatewaysEndAtTheirTimeLimits) {
    // Two gateways are needed: the fixture's completes the handshake but leaves the details
    // request unanswered, while the second does not even answer the handshake.
    gateway_sim::Config answers;
    answers.silent_contract_details = true;
    start(answers);
    gateway_sim::Config silent;
    silent.silent = true;
    auto mute = gateway_sim::GatewaySim::start(rt.executor(), silent);
    ASSERT_TRUE(mute) << mute.error().text;
    Gateway to_mute = args();
    to_mute.port = (*mute)->port();

    auto client = run_on(rt, connect(rt.executor(), args()));
    ASSERT_TRUE(client) << client.error().text;
    // Both waits run at once.
    auto details = asio::co_spawn(asio::make_strand(rt.executor()),
                                  fetch_company_info(*client, "AAPL"), asio::use_future);
    // The 20 s allowed here exceeds the 10 s handshake limit, so the error comes from connect
    // itself and not from the helper giving up.
    auto connecting = run_on(rt, connect(rt.executor(), to_mute), 20s);
    ASSERT_FALSE(connecting);
    EXPECT_EQ(connecting.error().text, "handshake: no reply within 10 s");
    std::size_t attempts = 0;
    // Both gateways write to the same log, so only lines with the silent gateway's port are
    // counted.
    for (const auto& r : logs.records())
        attempts += r.text.starts_with("Connecting to IBKR at 127.0.0.1:" +
                                       std::to_string((*mute)->port()));
    EXPECT_EQ(attempts, 1u) << "a silent gateway is not a client id in use";
    // The details request was started before the handshake wait of 10 s, so its own 10 s are
    // nearly over by now and 5 s is ample. Waiting for readiness first keeps get from blocking
    // without a limit.
    ASSERT_EQ(details.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(details.get(), std::nullopt);
    EXPECT_TRUE(logs.contains(
        warn, kTarget,
        "Failed to fetch contract details for AAPL: contract details: no reply within 10 s"));
    (*mute)->stop();
}

TEST_F(IbkrTest, ARefusedDepthRequestAndAnUnknownSymbol) {
    gateway_sim::Config cfg;
    cfg.depth_error = 10092;
    cfg.unknown_symbol = true;
    cfg.end_after = 20;
    start(cfg);
    auto client = run_on(rt, connect(rt.executor(), args()));
    ASSERT_TRUE(client) << client.error().text;
    // An unknown symbol and a timeout both give an empty result, and only the log line tells them
    // apart.
    EXPECT_EQ(run_on(rt, fetch_company_info(*client, "ZZZZ")), std::nullopt);
    EXPECT_TRUE(logs.contains(warn, kTarget, "No contract details found for ZZZZ"));
    // The refusal does not come back from this call. It arrives later on the stream and is seen as
    // a warning, so the test has to wait for it.
    auto depth = subscribe_depth(rt.executor(), *client, "AAPL", 10);
    EXPECT_TRUE(eventually([&] {
        return logs.contains(
            warn, kTarget,
            "Depth error for AAPL: error 10092: Deep market data is not supported for this "
            "request");
    }));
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
