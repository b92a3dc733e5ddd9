// The book against the relay's: gaps mark it, a resync's snapshot clears and fills it, a missing
// answer gives the connection up, resyncs keep their pace; and a relay connection's intake, so
// that no row outlives its connection or its resync and no snapshot grows a side without limit.
#include "quorvane/feed/book_sync.hpp"
#include "quorvane/core/book.hpp"
#include "quorvane/core/log.hpp"
#include "quorvane/devkit/envelope_encoder.hpp"
#include "quorvane/devkit/test_support.hpp"
#include "quorvane/feed/intake.hpp"

namespace quorvane::feed {
namespace {

using namespace quorvane::testing;
using Step = BookSync::Step;
using Clock = BookSync::Clock;

Clock::time_point at_ms(std::int64_t ms) {
    return Clock::time_point(std::chrono::milliseconds(ms));
}

// What the feed is told, envelope by envelope and tick by tick.
struct Event {
    enum Kind { Take, Tick } kind;
    std::int64_t ms;
    std::uint64_t seq = 0;
    Carries what = Carries::Rows;
    // What is to come of it.
    bool clear = false;
    Step step = Step::None;
    bool verified = true;
    bool resyncing = false;
};

Event take(std::int64_t ms, std::uint64_t seq, Carries what, bool clear, bool verified,
           bool resyncing = false) {
    return {Event::Take, ms, seq, what, clear, Step::None, verified, resyncing};
}
Event tick(std::int64_t ms, Step step, bool verified, bool resyncing) {
    return {Event::Tick, ms, 0, Carries::Other, false, step, verified, resyncing};
}

void run_script(const char* name, BookSync::Mode mode, const std::vector<Event>& script) {
    SCOPED_TRACE(name);
    BookSync sync(mode);
    sync.begin_connection();
    for (std::size_t i = 0; i < script.size(); ++i) {
        const Event& e = script[i];
        SCOPED_TRACE("event " + std::to_string(i));
        if (e.kind == Event::Take) {
            EXPECT_EQ(sync.take(e.seq, e.what, at_ms(e.ms)).clear_first, e.clear);
        } else {
            EXPECT_EQ(sync.due(at_ms(e.ms)), e.step);
        }
        const auto h = sync.health(at_ms(e.ms));
        EXPECT_EQ(h.verified, e.verified);
        EXPECT_EQ(h.resyncing, e.resyncing);
    }
}

constexpr auto R = Carries::Rows;
constexpr auto S = Carries::Snapshot;
constexpr auto O = Carries::Other;

TEST(BookSync, GapsResyncsAndTheirAnswers) {
    run_script("a clean feed: the first rows clear, nothing is ever asked", BookSync::Mode::Live,
               {take(0, 100, O, false, true), take(1, 101, S, true, true),
                take(2, 102, R, false, true), take(3, 102, R, false, true),  // the same again
                tick(10'000, Step::None, true, false)});
    run_script("a gap marks at once; the resync's snapshot clears and verifies",
               BookSync::Mode::Live,
               {take(0, 1, S, true, true), take(1, 2, R, false, true),
                take(2, 5, R, false, false, true),   // 3 and 4 lost
                tick(2, Step::Resync, false, true),  // asked at once
                take(3, 6, R, false, false, true),   // still marked until the answer
                take(4, 9, R, false, false, true),   // a gap meanwhile: the answer covers it
                take(50, 10, S, true, true, false),  // the answer
                take(51, 11, R, false, true, false)});
    run_script("no answer within 2 s: the connection is given up", BookSync::Mode::Live,
               {take(0, 1, S, true, true), take(1, 3, R, false, false, true),
                tick(1, Step::Resync, false, true), tick(2000, Step::None, false, true),
                tick(2001, Step::Reconnect, false, false), tick(2002, Step::None, false, false)});
    run_script("gaps that keep coming: one resync every 5 s, the mark stays up",
               BookSync::Mode::Live,
               {take(0, 1, S, true, true), take(1, 3, R, false, false, true),
                tick(1, Step::Resync, false, true), take(100, 4, S, true, true),
                take(200, 6, R, false, false, true),  // another gap
                tick(200, Step::None, false, true),   // too soon after the last resync
                tick(4999, Step::None, false, true), take(3000, 9, R, false, false, true),
                tick(5001, Step::Resync, false, true),  // its time has come
                take(5100, 12, S, true, true)});
    run_script("an envelope that comes late was applied out of order: marked too",
               BookSync::Mode::Live,
               {take(0, 7, R, true, true), take(1, 9, R, false, false, true),
                take(2, 8, R, false, false, true)});
    run_script("a new connection's first rows clear; what came before them does not",
               BookSync::Mode::Live,
               {take(0, 5, O, false, true), take(1, 6, O, false, true), take(2, 7, R, true, true),
                take(3, 8, R, false, true)});
    run_script("quiet after a loss: the last updates may have gone unseen, asked once",
               BookSync::Mode::Live,
               {take(0, 1, S, true, true), take(1, 3, R, false, false, true),
                tick(1, Step::Resync, false, true), take(20, 4, S, true, true),
                take(30, 5, R, false, true), tick(529, Step::None, true, false),
                tick(530, Step::None, false, true),     // quiet for half a second: marked
                tick(5001, Step::Resync, false, true),  // asked at the resyncs' pace
                take(5010, 6, S, true, true), tick(9000, Step::None, true, false),
                tick(20'000, Step::None, true, false)});  // once per quiet spell
    run_script(
        "a snapshot nobody asked for is the relay's whole book all the same", BookSync::Mode::Live,
        {take(0, 1, S, true, true), take(1, 2, R, false, true), take(2, 4, R, false, false, true),
         take(3, 5, S, true, true, false), tick(4, Step::None, true, false)});
    run_script("a recording: the snapshot after a gap is the answer, nothing is asked",
               BookSync::Mode::Recorded,
               {take(0, 1, S, true, true), take(1, 4, R, false, false, true),
                tick(5000, Step::None, false, true), take(10, 5, S, true, true),
                tick(20'000, Step::None, true, false)});
}

TEST(BookSync, AMarkOutlivesAReconnectUntilTheNewRowsCome) {
    BookSync sync(BookSync::Mode::Live);
    sync.begin_connection();
    sync.take(1, S, at_ms(0));
    sync.take(3, R, at_ms(1));
    EXPECT_EQ(sync.due(at_ms(1)), Step::Resync);
    EXPECT_EQ(sync.due(at_ms(3000)), Step::Reconnect);
    sync.begin_connection();  // the old rows are still shown: still unverified
    EXPECT_FALSE(sync.health(at_ms(3001)).verified);
    EXPECT_FALSE(sync.next_due()) << "a new connection owes no resync";
    EXPECT_TRUE(sync.take(2'000'001, S, at_ms(6000)).clear_first);
    EXPECT_TRUE(sync.health(at_ms(6000)).verified);
}

// The answer may be among what the feed has not read yet: the connection is given up only once
// nothing waits. A loss that has left the minute by the time the feed falls quiet asks nothing
// (and nothing is due, so no loop wakes for it).
TEST(BookSync, TheWaitForAnAnswerAndTheQuietAfterALoss) {
    BookSync sync(BookSync::Mode::Live);
    sync.begin_connection();
    sync.take(1, S, at_ms(0));
    sync.take(3, R, at_ms(1));
    EXPECT_EQ(sync.due(at_ms(1)), Step::Resync);
    EXPECT_EQ(sync.due(at_ms(3000), /*idle=*/false), Step::None);
    EXPECT_EQ(sync.due(at_ms(3100), /*idle=*/true), Step::Reconnect);

    BookSync old(BookSync::Mode::Live);
    old.begin_connection();
    old.take(1, S, at_ms(0));
    old.take(3, R, at_ms(1));  // a loss
    EXPECT_EQ(old.due(at_ms(1)), Step::Resync);
    old.take(4, S, at_ms(2));
    old.take(5, R, at_ms(59'800));  // the last update, with the loss nearly a minute old
    EXPECT_FALSE(old.next_due()) << "by the time of the quiet spell the loss is gone";
    EXPECT_EQ(old.due(at_ms(61'000)), Step::None);
    EXPECT_TRUE(old.health(at_ms(61'000)).verified);
}

TEST(BookSync, LossOverTheLastMinuteAndItsWords) {
    BookSync sync(BookSync::Mode::Live);
    sync.begin_connection();
    std::uint64_t seq = 1;
    // 1,000 updates over 10 s with every 50th lost: 2 % of them, well over the 0.1 % that counts
    // as persistent.
    for (int i = 0; i < 1000; ++i) {
        seq += (i % 50 == 49) ? 2 : 1;
        sync.take(seq, R, at_ms(i * 10));
    }
    const auto h = sync.health(at_ms(10'000));
    EXPECT_FALSE(h.verified);
    EXPECT_EQ(h.lost, 20u);
    EXPECT_EQ(h.loss_basis_points, 196u);  // 20 of 1,020
    EXPECT_TRUE(h.persistent);
    EXPECT_EQ(health_text(h, FeedProtocol::Quic),
              "Book may be stale \u2014 20 updates lost in the last minute (1.96 %), resyncing; "
              "the WebSocket transport carries every update");
    EXPECT_EQ(health_text(h, FeedProtocol::WebSocket),
              "Book may be stale \u2014 20 updates lost in the last minute (1.96 %), resyncing");
    // A minute later the count is gone with it.
    EXPECT_EQ(sync.health(at_ms(71'000)).lost, 0u);

    BookHealth one;
    one.verified = false;
    one.resyncing = true;
    one.lost = 1;
    EXPECT_EQ(health_text(one, FeedProtocol::Quic),
              "Book may be stale \u2014 1 update lost, resyncing");
    one.lost = 0;
    EXPECT_EQ(health_text(one, FeedProtocol::Quic),
              "Book may be stale \u2014 updates out of order, resyncing");
    EXPECT_EQ(health_text(BookHealth{}, FeedProtocol::Quic), "");
}

// ---- a relay connection's intake (no network) ----------------------------------------------

class Intake : public ::testing::Test {
  protected:
    rt::Runtime rt{1};
    std::pair<FeedSenders, FeedReceivers> ch = feed_channels(rt.executor());
    BookSync sync{BookSync::Mode::Live};
    L2Book book{"AAPL"};
    log::Capture cap;

    static std::vector<SnapshotEntry> rows(const char* side, int n, int from = 0) {
        std::vector<SnapshotEntry> out;
        for (int i = 0; i < n; ++i) out.push_back({from + i, side, 10.0 + i, 100, "ARCA"});
        return out;
    }
    // One connection: `envelopes` taken in turn, everything sent applied to the book.
    void connection(std::vector<L2Envelope> envelopes) {
        sync.begin_connection();
        RelayIntake intake(FeedProtocol::Quic, log::target("quorvane::quic_client"), ch.first,
                           nullptr, sync);
        for (auto& env : envelopes) {
            const auto bytes = devkit::encode_envelope(env);
            run_on(rt, [](RelayIntake& in, std::vector<std::uint8_t> b) -> asio::awaitable<void> {
                co_await in.envelope(recording::EntryKind::Datagram, b);
            }(intake, bytes));
            while (auto u = ch.second.depth.try_recv()) apply_update(book, std::move(*u));
        }
    }
};

// The relay reconnects and its new snapshot is smaller: none of the old connection's rows stay.
TEST_F(Intake, AReconnectStartsACleanBook) {
    connection({{1, msg::Snapshot{"AAPL", rows("bid", 10), rows("ask", 10)}},
                {2, msg::Depth{"AAPL", 9, 0, "bid", 1.0, 5, "X"}}});
    EXPECT_EQ(book.bids.size(), 10u);
    connection({{1'000'001, msg::Snapshot{"AAPL", rows("bid", 5), rows("ask", 5)}}});
    EXPECT_EQ(book.bids.size(), 5u);
    EXPECT_EQ(book.asks.size(), 5u);
    EXPECT_FALSE(book.bids.contains(9));
}

// A resync's answer replaces the book whole: a row the lost update would have removed is gone.
TEST_F(Intake, TheResyncsSnapshotReplacesTheBook) {
    connection({{1, msg::Snapshot{"AAPL", rows("bid", 6), rows("ask", 6)}},
                {5, msg::Depth{"AAPL", 2, 1, "ask", 10.5, 300, "Y"}}});  // 2 to 4 lost
    EXPECT_EQ(sync.due(Clock::now()), Step::Resync);
    RelayIntake intake(FeedProtocol::Quic, log::target("quorvane::quic_client"), ch.first, nullptr,
                       sync);
    const auto answer =
        devkit::encode_envelope({6, msg::Snapshot{"AAPL", rows("bid", 3), rows("ask", 4)}});
    EXPECT_EQ(intake.take(recording::EntryKind::Stream, answer), RelayIntake::Taken::Dispatch);
    run_on(rt, intake.dispatch());
    while (auto u = ch.second.depth.try_recv()) apply_update(book, std::move(*u));
    EXPECT_EQ(book.bids.size(), 3u);
    EXPECT_EQ(book.asks.size(), 4u);
    EXPECT_TRUE(sync.health(Clock::now()).verified);
}

// Positions are any 32-bit number on the wire; a side holds 0 to 9999. The rest are skipped,
// with one line a connection.
TEST_F(Intake, RowsOutsideTheBooksPositionsAreSkipped) {
    auto bids = rows("bid", 3);
    bids.push_back({10'000, "bid", 9.0, 1, "X"});
    bids.push_back({2'147'483'647, "bid", 9.0, 1, "X"});
    bids.push_back({-1, "bid", 9.0, 1, "X"});
    connection({{1, msg::Snapshot{"AAPL", bids, rows("ask", 3)}},
                {2, msg::Depth{"AAPL", 300'000, 0, "ask", 11.0, 5, "X"}},
                {3, msg::Depth{"AAPL", 9'999, 0, "ask", 11.0, 5, "X"}}});
    EXPECT_EQ(book.bids.size(), 3u);
    EXPECT_EQ(book.asks.size(), 4u);
    EXPECT_TRUE(book.asks.contains(9'999));
    std::size_t lines = 0;
    for (const auto& r : cap.records())
        lines += r.text.starts_with("Depth row at position") ? 1 : 0;
    EXPECT_EQ(lines, 1u);
}

}  // namespace
}  // namespace quorvane::feed
