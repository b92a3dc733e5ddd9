// Relay messages into session records, and sequence tracking (no network).
#include "quorvane/feed/dispatch.hpp"
#include "quorvane/core/log.hpp"
#include "quorvane/devkit/test_support.hpp"
#include "quorvane/feed/sequence.hpp"

namespace quorvane {
namespace {

using namespace quorvane::testing;
constexpr auto kTarget = "quorvane::ws_client";
constexpr auto kWarn = spdlog::level::warn;

// ---- conversion of messages into records (no network) ---------------------------------------

class Dispatch : public ::testing::Test {
  protected:
    // Declared before the channels, which are built on its executor, so it is also destroyed after
    // them. Each test gets a new fixture, so channels closed in one test are open again in the
    // next.
    rt::Runtime rt{1};
    std::pair<FeedSenders, FeedReceivers> ch = feed_channels(rt.executor());

    // Runs the dispatch coroutine to its end before returning, so a test can read the result with
    // try_recv straight away. True means the feed should stop because a main consumer has gone.
    bool dispatch(L2Message m) {
        return run_on(rt, [](L2Message m, FeedSenders& s) -> asio::awaitable<bool> {
            co_return co_await dispatch_l2_message(std::move(m), s);
        }(std::move(m), ch.first));
    }
};

TEST_F(Dispatch, DepthSideAndOperationMapping) {
    struct Case {
        const char* side;
        std::int32_t op;
        BookSide want_side;
        DepthOperation want_op;
    };
    // Only the exact text "bid" gives Bid; "BID" and an empty side both fall to Ask. Operation 0
    // inserts and 2 deletes, while 1 and unknown values such as 7 and -1 update.
    const Case cases[] = {
        {"bid", 0, BookSide::Bid, DepthOperation::Insert},
        {"ask", 1, BookSide::Ask, DepthOperation::Update},
        {"BID", 2, BookSide::Ask, DepthOperation::Delete},
        {"bid", 7, BookSide::Bid, DepthOperation::Update},
        {"", -1, BookSide::Ask, DepthOperation::Update},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(dispatch(msg::Depth{"AAPL", 4, c.op, c.side, 10.5, 200, "ARCA"}));
        auto got = ch.second.depth.try_recv();
        ASSERT_TRUE(got) << c.side << c.op;
        EXPECT_EQ(*got, (DepthUpdate{4, c.want_side, c.want_op, 10.5, 200, "ARCA"}))
            << c.side << c.op;
    }
}

// The first list is sent before the second, each in its own order. A row's side comes from its own
// text, not from the list it sits in: the "ask" row in the first list still arrives as Ask.
TEST_F(Dispatch, SnapshotRowsInOrderAsInserts) {
    msg::Snapshot s{"AAPL",
                    {{0, "bid", 10.0, 1, "A"}, {1, "ask", 10.2, 2, "B"}, {2, "bid", 9.9, 3, ""}},
                    {{0, "ask", 10.1, 4, "C"}, {1, "bid", 10.3, 5, "D"}}};
    EXPECT_FALSE(dispatch(s));
    std::vector<DepthUpdate> want = {{0, BookSide::Bid, DepthOperation::Insert, 10.0, 1, "A"},
                                     {1, BookSide::Ask, DepthOperation::Insert, 10.2, 2, "B"},
                                     {2, BookSide::Bid, DepthOperation::Insert, 9.9, 3, ""},
                                     {0, BookSide::Ask, DepthOperation::Insert, 10.1, 4, "C"},
                                     {1, BookSide::Bid, DepthOperation::Insert, 10.3, 5, "D"}};
    for (const auto& w : want) EXPECT_EQ(ch.second.depth.try_recv(), w);
    // Five rows give exactly five records, with no extra one to mark the snapshot's start or end.
    EXPECT_FALSE(ch.second.depth.try_recv());
}

// The fourth field is dropped, so "A" and an absent value lead to the same record.
TEST_F(Dispatch, LuldBandWithoutTheIndicator) {
    EXPECT_EQ(luld::from_message(msg::Luld{"AAPL", 110.5, 90.0, "A"}), (LuldUpdate{110.5, 90.0}));
    EXPECT_FALSE(dispatch(msg::Luld{"AAPL", 110.5, 90.0, std::nullopt}));
    EXPECT_EQ(ch.second.luld.try_recv(), (LuldUpdate{110.5, 90.0}));
}

// Channels are closed in stages, because a closed one stays closed for the rest of the test.
// Company, status and LULD go first and must not stop the feed; trades, volume and depth are then
// each closed just before the message that must report a stop.
TEST_F(Dispatch, GoneConsumersStopOnlyForMainChannels) {
    ch.second.company.close();
    ch.second.status.close();
    ch.second.luld.close();
    EXPECT_FALSE(dispatch(msg::ContractInfo{"AAPL", "Apple", "Tech", "HW"}));
    EXPECT_FALSE(dispatch(msg::DepthStatus{"AAPL", "halted"}));
    EXPECT_FALSE(dispatch(msg::Luld{"AAPL", 1, 2, std::nullopt}));
    EXPECT_FALSE(dispatch(msg::RtVolume{"AAPL", 10, 1}));
    EXPECT_EQ(ch.second.volume.try_recv(), (RtVolumeUpdate{10, 1}));
    ch.second.trades.close();
    EXPECT_TRUE(dispatch(msg::Trade{"AAPL", "09:30:00", 1, 1, ""}));
    ch.second.volume.close();
    EXPECT_TRUE(dispatch(msg::RtVolume{"AAPL", 10, 1}));
    ch.second.depth.close();
    EXPECT_TRUE(dispatch(msg::Depth{"AAPL", 0, 0, "bid", 1, 1, ""}));
    // A snapshot into a gone depth consumer is skipped, never a stop.
    EXPECT_FALSE(dispatch(msg::Snapshot{"AAPL", {{0, "bid", 1, 1, ""}}, {}}));
}

TEST(TrackSequence, GapsAreWarnedOnceAndEverySeqBecomesTheReference) {
    log::Capture cap;
    std::uint64_t last = 0;
    // Only the step from 2 to 5 warns, with 5 - 2 - 1 = 2 missed. The later 3 and 4 are silent,
    // and the 0 clears the reference, so the 9 counts as a first number rather than a gap.
    for (std::uint64_t seq : {1, 2, 5, 3, 4, 0, 9})
        track_sequence(seq, last, FeedProtocol::WebSocket);
    EXPECT_EQ(last, 9u);
    const auto records = cap.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, kWarn);
    EXPECT_EQ(records[0].target, kTarget);
    EXPECT_EQ(records[0].text, "L2 seq gap: 2 messages missed (last=2, got=5)");

    std::uint64_t quic_last = 7;
    track_sequence(10, quic_last, FeedProtocol::Quic);
    // The capture still holds the WebSocket line, so this looks for a matching record instead of
    // counting them.
    EXPECT_TRUE(cap.contains(kWarn, "quorvane::quic_client",
                             "L2 QUIC seq gap: 2 messages missed (last=7, got=10)"));
}

}  // namespace
}  // namespace quorvane
