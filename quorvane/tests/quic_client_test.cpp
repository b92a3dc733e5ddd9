/*
 * Runs the QUIC depth client against a relay simulator in the same process, after a table test of
 * how QUIC URLs are resolved. The fixture writes a generated CA to a file and points SSL_CERT_FILE
 * at it, so the client can verify the simulator's certificate. start() launches the relay, creates
 * the feed channels and spawns the client as a task. The tests then read depth rows from the
 * receivers and judge connection behaviour by captured log lines. Teardown ends the client before
 * the relay.
 */
#include "feed_harness.hpp"

#include "quorvane/devkit/market.hpp"
#include "quorvane/devkit/test_pki.hpp"
#include "quorvane/log.hpp"
#include "quorvane/quic_client.hpp"
#include "relay_sim.hpp"

#include <unistd.h>
#include <cstdlib>
#include <fstream>

namespace quorvane {
namespace {

using namespace quorvane::testing;
constexpr auto kTarget = "quorvane::quic_client";
constexpr auto kInfo = spdlog::level::info;
constexpr auto kWarn = spdlog::level::warn;

TEST(ResolveQuicUrl, FormsAndErrors) {
    struct Case {
        const char* url;
        const char* address;  // ip:port when it resolves
        const char* server_name;
        const char* error;
    };
    // The IPv6 row expects "::1:4433" because the test joins address and port itself, without
    // brackets. The localhost row has no address, since the name may resolve to IPv4 or IPv6, and
    // its "+4433" must parse as 4433. 70000 is above the 65535 a port can hold.
    const Case cases[] = {
        {"quic://127.0.0.1:4433", "127.0.0.1:4433", "127.0.0.1", nullptr},
        {"quic://[::1]:4433", "::1:4433", "::1", nullptr},
        {"quic://localhost:+4433", nullptr, "localhost", nullptr},
        {"wss://relay:4433", nullptr, nullptr, "QUIC URL must start with quic://"},
        {"quic://relayhost", nullptr, nullptr, "QUIC URL must include port: relayhost"},
        {"quic://relayhost:70000", nullptr, nullptr,
         "Invalid port '70000': number too large to fit in target type"},
        {"quic://relayhost:44x", nullptr, nullptr,
         "Invalid port '44x': invalid digit found in string"},
        {"quic://no-such-host.invalid:4433", nullptr, nullptr,
         "DNS resolution failed for 'no-such-host.invalid': "},
    };
    for (const auto& c : cases) {
        auto r = quic_client::resolve_quic_url(c.url);
        if (c.error) {
            ASSERT_FALSE(r) << c.url;
            // Only the start of the message is compared, so the DNS row need not know the
            // resolver's own wording.
            EXPECT_TRUE(r.error().text.starts_with(c.error)) << c.url << ": " << r.error().text;
            continue;
        }
        ASSERT_TRUE(r) << c.url << ": " << r.error().text;
        EXPECT_EQ(r->server_name, c.server_name) << c.url;
        EXPECT_EQ(r->address.port(), 4433) << c.url;
        if (c.address) {
            EXPECT_EQ(r->address.address().to_string() + ":" + std::to_string(r->address.port()),
                      c.address);
        }
    }
}

class QuicClientTest : public ::testing::Test {
  protected:
    // Declared first and therefore destroyed last, after the task, channels and simulator that use
    // its executor.
    rt::Runtime rt{2};
    log::Capture cap;
    devkit::TestPki pki = *devkit::make_test_pki();
    // The process id keeps test processes running side by side from overwriting each other's CA
    // file.
    std::string ca_file =
        ::testing::TempDir() + "quic_client_ca_" + std::to_string(::getpid()) + ".pem";
    std::unique_ptr<relay_sim::RelaySim> sim;
    std::optional<rt::WatchSender<bool>> stop_tx;
    FeedReceivers rx;
    rt::TaskHandle client;

    void SetUp() override {
        std::ofstream(ca_file) << pki.ca_cert_pem;
        ::setenv("SSL_CERT_FILE", ca_file.c_str(), 1);
    }
    void TearDown() override {
        // stop_tx is empty when start() was not called or failed before reaching it. The client
        // gets its stop and time to finish while the relay is still up; stopping the relay first
        // could send it into a reconnect.
        if (stop_tx) stop_tx->send(true);
        eventually([&] { return client.is_finished(); });
        if (sim) sim->stop();
        ::unsetenv("SSL_CERT_FILE");
        std::remove(ca_file.c_str());
    }
    relay_sim::Config quic_config() {
        relay_sim::Config cfg;
        // The snapshot test builds its own generator with this same seed, so the two must change
        // together.
        cfg.seed = 7;
        cfg.with_trades = false;
        cfg.send_contract_info = false;
        cfg.rate = 2000;
        cfg.tls_cert_pem = pki.server_cert_pem;
        cfg.tls_key_pem = pki.server_key_pem;
        // Port 0 lets the system choose a free port, so the client's URL has to come from the
        // started simulator.
        cfg.quic_port = 0;
        return cfg;
    }
    // Call it once per test: the receivers stay in rx, the stop sender in stop_tx, and the senders
    // move into the client. Without a key the client is started with none.
    void start(relay_sim::Config cfg, std::optional<std::string> key = std::nullopt) {
        auto s = relay_sim::RelaySim::start(rt.executor(), cfg);
        ASSERT_TRUE(s) << s.error().text;
        sim = std::move(*s);
        auto [senders, receivers] = feed_channels(rt.executor());
        rx = std::move(receivers);
        auto [tx, shutdown] = rt::watch<bool>(rt.executor(), false);
        stop_tx.emplace(std::move(tx));
        client = rt::TaskHandle::spawn(
            rt.executor(),
            quic_client::subscribe("AAPL", sim->quic_url(), std::move(key), std::move(shutdown),
                                   std::move(senders), false),
            "quic client");
    }
    std::size_t count(spdlog::level::level_enum level, const std::string& text) const {
        return cap.count(level, kTarget, text);
    }
};

TEST_F(QuicClientTest, SnapshotOnAStreamThenChangesAsDatagrams) {
    auto cfg = quic_config();
    // The snapshot counts as one message, so 201 means the snapshot and 200 changes, exactly what
    // the loops below expect.
    cfg.stall_after = 201;
    start(cfg);
    // A second generator with the relay's seed yields the same market, which gives the expected
    // rows without reading them from the client.
    devkit::MarketGenerator market("AAPL", devkit::MarketOptions{7, 20, false, false});
    std::vector<DepthUpdate> want;
    auto snap = market.snapshot();
    // Bids come before asks because the final comparison is element by element, so order counts.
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

TEST_F(QuicClientTest, HostileStreamsAreDroppedAndStreamingGoesOn) {
    auto cfg = quic_config();
    cfg.quic_oversize_stream = true;
    cfg.quic_cut_prefix = true;
    cfg.bad_frame_every = 10;
    cfg.stall_after = 50;
    start(cfg);
    // With stall_after at 50 the relay sends a snapshot of 40 rows and 49 changes. All 89 must
    // arrive despite the bad input mixed in.
    EXPECT_EQ(take(rt, rx.depth, 40 + 49).size(), 89u);
    EXPECT_EQ(count(kWarn, "QUIC reliable stream payload too large: 1000001 bytes"), 1u);
    // Polled, because the warning for a bad frame need not be logged by the time the last row is
    // taken.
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
        return count(
                   kWarn,
                   R"(L2 QUIC connection error for AAPL: QUIC auth failed: {"error":"unauthorized"})") >=
                   1 &&
               count(kInfo, "L2 QUIC disconnected for AAPL, reconnecting in 3s...") >= 1;
    }));
    // The rejected key must not appear in any captured record, which is why its text is
    // distinctive enough to search for.
    EXPECT_FALSE(cap.any_contains("wrong"));
}

TEST_F(QuicClientTest, ShutdownWhileStreamingClosesCleanly) {
    start(quic_config());
    // 60 rows go past the 40 of the snapshot, so changes are already flowing when the stop is
    // sent.
    ASSERT_EQ(take(rt, rx.depth, 60).size(), 60u);
    stop_tx->send(true);
    ASSERT_TRUE(eventually([&] { return client.is_finished(); }));
    EXPECT_EQ(count(kInfo, "L2 QUIC: shutdown signal for AAPL"), 1u);
    EXPECT_EQ(count(kInfo, "L2 QUIC: clean disconnect for AAPL"), 1u);
    EXPECT_EQ(count(kInfo, "L2 QUIC disconnected for AAPL, reconnecting in 3s..."), 0u);
}

TEST_F(QuicClientTest, AGoneTradesConsumerEndsTheAttemptAndANewOneFollows) {
    auto cfg = quic_config();
    cfg.with_trades = true;
    start(cfg);
    ASSERT_EQ(take(rt, rx.depth, 10).size(), 10u);
    // Taken before the receiver is dropped, so the time measured below includes the whole
    // reconnect delay.
    const auto dropped_at = std::chrono::steady_clock::now();
    // Assigning an empty receiver drops the old one, leaving the client's trade sender without a
    // consumer.
    rx.trades = {};
    ASSERT_TRUE(eventually([&] { return count(kInfo, "L2 QUIC: clean disconnect for AAPL") == 1; }));
    EXPECT_EQ(count(kInfo, "L2 QUIC disconnected for AAPL, reconnecting in 3s..."), 1u);
    ASSERT_TRUE(eventually([&] { return sim->stats().connections.load() >= 2; }, 8s));
    // 2900ms leaves 100ms of tolerance under the announced 3s. The 8s limit above leaves room for
    // the delay plus a new handshake.
    EXPECT_GE(std::chrono::steady_clock::now() - dropped_at, 2900ms);
    EXPECT_FALSE(client.is_finished());
}

}  // namespace
}  // namespace quorvane
