/*
 * Runs the QUIC relay client against a relay simulator on loopback and checks the depth records it
 * delivers, the lines it logs and its reconnects. start() brings up the simulator, the feed
 * channels, the stop signal and the client in that order; the packet loss test does this by hand
 * because it puts a forwarder in between. Tests read records from rx and use their arrival as
 * proof that a session is streaming before they disturb it. Log lines come from cap and relay-side
 * counts from sim->stats(). The reconnect tests wait through the client's real 3-second pause.
 */
#include "quorvane/devkit/test_support.hpp"

#include "quorvane/core/log.hpp"
#include "quorvane/devkit/lossy_udp.hpp"
#include "quorvane/devkit/market.hpp"
#include "quorvane/devkit/relay_sim.hpp"
#include "quorvane/devkit/test_pki.hpp"
#include "quorvane/relay/quic_client.hpp"

#include <unistd.h>
#include <cstdlib>
#include <fstream>

namespace quorvane {
namespace {

using namespace quorvane::testing;
constexpr auto kTarget = "quorvane::quic_client";
constexpr auto kInfo = spdlog::level::info;
constexpr auto kWarn = spdlog::level::warn;

class QuicClientTest : public ::testing::Test {
  protected:
    rt::Runtime rt{2};
    log::Capture cap;
    LoopbackPki loopback;
    devkit::TestPki& pki = loopback.pki;
    std::unique_ptr<relay_sim::RelaySim> sim;
    std::optional<rt::StopSender> stop_tx;
    FeedReceivers rx;
    rt::TaskHandle client;

    // The client is stopped and waited for before the simulator, so that it does not meet a
    // vanishing relay during teardown and begin another attempt.
    void TearDown() override {
        if (stop_tx) stop_tx->send(true);
        eventually([&] { return client.is_finished(); });
        if (sim) sim->stop();
    }
    // Trades and company records are off, which leaves depth as the traffic to count. Seed 7 has
    // to agree with the generator in the snapshot test. Port 0 lets the system choose, so the
    // address is known only after the start, through quic_url() or quic_port().
    relay_sim::Config quic_config() {
        relay_sim::Config cfg;
        cfg.seed = 7;
        cfg.with_trades = false;
        cfg.send_contract_info = false;
        cfg.rate = 2000;
        cfg.tls_cert_pem = pki.server_cert_pem;
        cfg.tls_key_pem = pki.server_key_pem;
        cfg.quic_port = 0;
        return cfg;
    }
    void start(relay_sim::Config cfg, std::optional<std::string> key = std::nullopt) {
        auto s = relay_sim::RelaySim::start(rt.executor(), cfg);
        ASSERT_TRUE(s) << s.error().text;
        sim = std::move(*s);
        auto [senders, receivers] = feed_channels(rt.executor());
        rx = std::move(receivers);
        auto [tx, stop] = rt::stop_signal(rt.executor());
        stop_tx.emplace(std::move(tx));
        client = rt::TaskHandle::spawn(
            rt.executor(),
            quic_client::subscribe("AAPL", sim->quic_url(), std::move(key), std::move(stop),
                                   std::move(senders), false, loopback.trust()),
            "quic client");
    }
    std::size_t count(spdlog::level::level_enum level, const std::string& text) const {
        return cap.count(level, kTarget, text);
    }
};

TEST_F(QuicClientTest, SnapshotOnAStreamThenChangesAsDatagrams) {
    auto cfg = quic_config();
    // The snapshot counts as one message, so 201 stands for the snapshot and 200 changes, after
    // which the relay goes quiet.
    cfg.stall_after = 201;
    start(cfg);
    // A second generator with the simulator's seed reproduces its market. It must be asked in the
    // same order, snapshot first and then the changes, to give the same values.
    devkit::MarketGenerator market("AAPL", devkit::MarketOptions{7, 20, false, false});
    std::vector<DepthUpdate> want{DepthUpdate::clear()};  // the connection's rows start afresh
    auto snap = market.snapshot();
    // Snapshot rows are expected as inserts, the bids before the asks, each carrying the position
    // the generator gave it.
    for (auto* rows : {&snap.bids, &snap.asks}) {
        for (auto& r : *rows)
            want.push_back({r.position, book_side_from_text(r.side), DepthOperation::Insert,
                            r.price, r.size, r.exchange});
    }
    for (int i = 0; i < 200; ++i) {
        auto m = std::get<msg::Depth>(market.next());
        want.push_back({m.position, book_side_from_text(m.side),
                        depth_operation_from_code(m.operation), m.price, m.size, m.exchange});
    }
    const auto got = take(rt, rx.depth, want.size());
    EXPECT_EQ(got, want);
    EXPECT_EQ(count(kInfo, "L2 QUIC: authenticated and subscribed to AAPL"), 1u);
    EXPECT_EQ(count(kInfo, "L2 QUIC: connected to " + sim->quic_url().substr(7)), 1u);
    for (const auto& r : cap.records())
        EXPECT_FALSE(r.text.starts_with("L2 QUIC seq gap")) << r.text;
}

// Real loss: the relay's packets pass a forwarder that drops one in twenty for three seconds.
// Lost datagrams are lost row changes; each gap marks the book and a resync mends it, and once the
// loss has ended the book is the relay's again, and says so.
TEST_F(QuicClientTest, DatagramsLostOnTheWayAreMendedByResyncs) {
    RelayBook relay;
    auto cfg = quic_config();
    cfg.rate = 1000;
    cfg.stall_after = 6000;
    // Set before the simulator starts, so that the reference book sees the traffic from the first
    // message on.
    cfg.observe = relay.observer();
    auto s = relay_sim::RelaySim::start(rt.executor(), cfg);
    ASSERT_TRUE(s) << s.error().text;
    sim = std::move(*s);
    auto lossy = devkit::LossyUdp::start(rt.executor(), sim->quic_port());
    ASSERT_TRUE(lossy) << lossy.error().text;
    (*lossy)->set_loss(0.05);
    // The test keeps its own pointer to the report, because the senders are moved into the client;
    // this is how it later reads the verified mark.
    auto health = std::make_shared<feed::BookHealthReport>(FeedProtocol::Quic);
    auto [senders, receivers] = feed_channels(rt.executor());
    senders.health = health;
    rx = std::move(receivers);
    auto [tx, stop] = rt::stop_signal(rt.executor());
    stop_tx.emplace(std::move(tx));
    client = rt::TaskHandle::spawn(
        rt.executor(),
        quic_client::subscribe("AAPL", "quic://127.0.0.1:" + std::to_string((*lossy)->port()),
                               std::nullopt, std::move(stop), std::move(senders), false,
                               loopback.trust()),
        "quic client");
    BookSink sink(rt, std::move(rx.depth));
    // Waits until a loss has really marked the book. At 1000 messages a second, the 3000 awaited
    // next are about three seconds of traffic under loss.
    ASSERT_TRUE(eventually([&] { return !health->last().verified; }));
    ASSERT_TRUE(eventually([&] { return relay.sent() >= 3000; }));
    (*lossy)->set_loss(0);
    const auto loss_ended = std::chrono::steady_clock::now();
    EXPECT_GT((*lossy)->dropped(), 0u);
    EXPECT_GE(sim->stats().resubscribes.load(), 1u);
    // Within 6 s of the loss ending the book is the relay's (the market may still move meanwhile,
    // and goes quiet at its 6,000th message).
    ASSERT_TRUE(eventually([&] { return relay.sent() >= 6000; }, 15s));
    // Both conditions are read in the same poll: matching rows under a raised mark, or a lowered
    // mark over different rows, would not do.
    EXPECT_TRUE(eventually(
        [&] { return health->last().verified && same_rows(sink.book(), relay.book()); }, 10s));
    // The two waits above could together take 25 seconds; this bounds the whole recovery, counted
    // from the end of the loss.
    EXPECT_LT(std::chrono::steady_clock::now() - loss_ended, 12s);
    (*lossy)->stop();
}

// Mixes an oversized stream, a cut length prefix and undecodable frames into the depth traffic.
// Taking 89 records shows that the client drops these and keeps the connection's good data coming.
TEST_F(QuicClientTest, HostileStreamsAreDroppedAndStreamingGoesOn) {
    auto cfg = quic_config();
    cfg.quic_oversize_stream = true;
    cfg.quic_cut_prefix = true;
    cfg.bad_frame_every = 10;
    cfg.stall_after = 50;
    start(cfg);
    EXPECT_EQ(take(rt, rx.depth, 40 + 49).size(), 89u);
    EXPECT_EQ(count(kWarn, "QUIC reliable stream payload too large: 1000001 bytes"), 1u);
    // Matched by prefix, as the decoder's reason at the end of the line is left open.
    EXPECT_TRUE(eventually([&] {
        for (const auto& r : cap.records()) {
            if (r.text.starts_with("Failed to decode QUIC datagram: ")) return true;
        }
        return false;
    }));
}

TEST_F(QuicClientTest, RefusedAuthIsRetriedEveryThreeSeconds) {
    auto cfg = quic_config();
    cfg.api_key = "right";
    start(cfg, std::string("wrong"));
    ASSERT_TRUE(eventually([&] {
        // Both lines are needed: the warning carries the relay's answer word for word, and the
        // info line announces the next attempt.
        return count(
                   kWarn,
                   R"(L2 QUIC connection error for AAPL: QUIC auth failed: {"error":"unauthorized"})") >=
                   1 &&
               count(kInfo, "L2 QUIC disconnected for AAPL, reconnecting in 3s...") >= 1;
    }));
    // The refused key must not reach the log, neither in the warning nor in a line of another
    // target.
    EXPECT_FALSE(cap.any_contains("wrong"));
}

TEST_F(QuicClientTest, ShutdownWhileStreamingClosesCleanly) {
    start(quic_config());
    ASSERT_EQ(take(rt, rx.depth, 60).size(), 60u);
    stop_tx->send(true);
    ASSERT_TRUE(eventually([&] { return client.is_finished(); }));
    EXPECT_EQ(count(kInfo, "L2 QUIC: shutdown signal for AAPL"), 1u);
    EXPECT_EQ(count(kInfo, "L2 QUIC: clean disconnect for AAPL"), 1u);
    // Read after the client has finished, so a reconnect line can't still be on its way.
    EXPECT_EQ(count(kInfo, "L2 QUIC disconnected for AAPL, reconnecting in 3s..."), 0u);
}

TEST_F(QuicClientTest, AGoneTradesConsumerEndsTheAttemptAndANewOneFollows) {
    auto cfg = quic_config();
    // The client has to have a trade to deliver in order to meet the closed channel.
    cfg.with_trades = true;
    start(cfg);
    ASSERT_EQ(take(rt, rx.depth, 10).size(), 10u);
    const auto dropped_at = std::chrono::steady_clock::now();
    // Assigning an empty receiver destroys the old one, which is how the consumer disappears while
    // depth is still being read.
    rx.trades = {};
    ASSERT_TRUE(
        eventually([&] { return count(kInfo, "L2 QUIC: clean disconnect for AAPL") == 1; }));
    EXPECT_EQ(count(kInfo, "L2 QUIC disconnected for AAPL, reconnecting in 3s..."), 1u);
    ASSERT_TRUE(eventually([&] { return sim->stats().connections.load() >= 2; }, 8s));
    // The clock was started before the receiver was dropped, so the measured time includes the
    // full wait; 2900 ms leaves a little slack below the 3 seconds.
    EXPECT_GE(std::chrono::steady_clock::now() - dropped_at, 2900ms);
    // The QUIC client keeps trying after a lost trades consumer. The WebSocket client, in the same
    // situation, ends for good.
    EXPECT_FALSE(client.is_finished());
}

// The commonest real failure: the connection goes away under a running session. The attempt
// ends with the transport's reason, and a new connection follows after the 3-second wait.
TEST_F(QuicClientTest, AConnectionLostWhileStreamingIsReportedAndReplaced) {
    auto cfg = quic_config();
    // Without a snapshot each message is a single row. The 50 messages before the close, together
    // with the leading clear, are enough for the 50 records taken below.
    cfg.send_snapshot = false;
    cfg.close_after = 50;
    start(cfg);
    ASSERT_EQ(take(rt, rx.depth, 50).size(), 50u);
    // The relay's ordinary close (code 0) is one line, no error.
    ASSERT_TRUE(eventually([&] {
        return count(kInfo, "L2 QUIC: the relay closed the connection for AAPL: relay closing") ==
               1;
    }));
    // An ordinary close must leave nothing at warning level or above, whichever target logged it.
    for (const auto& r : cap.records()) {
        EXPECT_LT(r.level, kWarn) << r.text;
    }
    EXPECT_EQ(count(kInfo, "L2 QUIC disconnected for AAPL, reconnecting in 3s..."), 1u);
    ASSERT_TRUE(eventually([&] { return sim->stats().connections.load() >= 2; }, 8s));
    // The new connection streams again; its first envelope starts a new sequence without a gap.
    EXPECT_EQ(take(rt, rx.depth, 10).size(), 10u);
    for (const auto& r : cap.records())
        EXPECT_FALSE(r.text.starts_with("L2 QUIC seq gap")) << r.text;
}

}  // namespace
}  // namespace quorvane
