/*
 * Runs the WebSocket relay client against a relay simulator on loopback and checks both ends: the
 * records, log lines and health and link reports on the client's side, and the simulator's
 * counters on the other. Expected depth comes from a second generator given the same seed. The
 * fixture starts simulator and client separately, so a test can point the client at a silent
 * listener or a closed port, or run a second client against the same simulator. A client must have
 * ended before the next one is started. The TLS tests reuse all this with a certificate and a
 * trust setting, and the reconnect tests wait through the real 5-second pause.
 */
#include "quorvane/devkit/test_support.hpp"

#include "quorvane/core/log.hpp"
#include "quorvane/devkit/market.hpp"
#include "quorvane/devkit/relay_sim.hpp"
#include "quorvane/devkit/test_pki.hpp"
#include "quorvane/net/url.hpp"
#include "quorvane/relay/ws_client.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <unistd.h>
#include <atomic>
#include <cstdlib>
#include <fstream>

namespace quorvane {
namespace {

using namespace quorvane::testing;
using spdlog::level::level_enum;
constexpr auto kTarget = "quorvane::ws_client";
constexpr auto kInfo = spdlog::level::info;
constexpr auto kWarn = spdlog::level::warn;
constexpr auto kDebug = spdlog::level::debug;

// ---- the client over loopback against the relay simulator ------------------------------------

// What the simulator sends for a seed, as depth records: the snapshot rows, then the changes.
// A connection's first rows go into an empty book: the clear comes before them.
std::vector<DepthUpdate> expected_depth(std::uint64_t seed, std::size_t changes, bool snapshot) {
    // The seed and the options decide the whole sequence, so they have to match what the simulator
    // was configured with; fast_depth_only() uses seed 42.
    devkit::MarketGenerator market("AAPL", devkit::MarketOptions{seed, 20, false, false});
    std::vector<DepthUpdate> out{DepthUpdate::clear()};
    // Taken even when the rows are not wanted, so that the generator goes through the same steps
    // in both modes before its first change.
    auto s = market.snapshot();
    if (snapshot) {
        for (auto* rows : {&s.bids, &s.asks}) {
            for (auto& r : *rows) {
                out.push_back({r.position, book_side_from_text(r.side), DepthOperation::Insert,
                               r.price, r.size, r.exchange});
            }
        }
    }
    for (std::size_t i = 0; i < changes; ++i) {
        // std::get throws if the generator yields something other than depth, so a market with
        // trades switched on can't be used here.
        auto m = std::get<msg::Depth>(market.next());
        out.push_back({m.position, book_side_from_text(m.side),
                       depth_operation_from_code(m.operation), m.price, m.size, m.exchange});
    }
    return out;
}

// Members are destroyed in reverse order, so the runtime, declared first, outlives the simulator,
// the channels and the client task that run on it.
class WsClientTest : public ::testing::Test {
  protected:
    rt::Runtime rt{2};
    log::Capture cap;
    std::unique_ptr<relay_sim::RelaySim> sim;
    std::optional<rt::StopSender> stop_tx;
    // Handed to subscribe() by start_client(), so a test that needs its own authority has to set
    // it before that call.
    net::TlsTrust trusted;
    FeedReceivers rx;
    rt::TaskHandle client;
    // Made once per fixture and shared with the clients that start_client() launches, so a test
    // can still read the last state after the senders have been moved away.
    feed::BookHealthPtr health = std::make_shared<feed::BookHealthReport>(FeedProtocol::WebSocket);
    feed::LinkReportPtr link = std::make_shared<feed::LinkReport>();

    void start_sim(relay_sim::Config cfg) {
        auto s = relay_sim::RelaySim::start(rt.executor(), std::move(cfg));
        ASSERT_TRUE(s) << s.error().text;
        sim = std::move(*s);
    }
    // Replaces the receivers, the stop sender and the task of an earlier client, which therefore
    // has to be finished first. The url is complete as given, including an API key in its query.
    void start_client(std::string url, bool luld = false, bool stopped = false) {
        auto [senders, receivers] = feed_channels(rt.executor());
        senders.health = health;
        senders.link = link;
        rx = std::move(receivers);
        // Uses a plain watch so that the initial value can be chosen: with stopped = true the
        // client finds the shutdown already requested when it first looks.
        auto [tx, watched] = rt::watch<bool>(rt.executor(), stopped);
        rt::StopSignal shutdown(std::move(watched));
        stop_tx.emplace(std::move(tx));
        client =
            rt::TaskHandle::spawn(rt.executor(),
                                  ws_client::subscribe("AAPL", std::move(url), std::move(shutdown),
                                                       std::move(senders), luld, trusted),
                                  "ws client");
    }
    bool client_ends(std::chrono::milliseconds limit = 10s) {
        return eventually([&] { return client.is_finished(); }, limit);
    }
    std::size_t log_count(level_enum level, std::string_view text) const {
        return cap.count(level, kTarget, text);
    }
    void TearDown() override {
        // The stop sender is missing if a test failed before starting a client, hence the check.
        // The client ends before the simulator does, so it sees an orderly stop and no lost
        // connection.
        if (stop_tx) stop_tx->send(true);
        client_ends();
        if (sim) sim->stop();
    }
};

// Depth changes alone, with seed 42 to match expected_depth(). The argument is the number of
// messages after which the relay goes quiet, and 0 leaves the stream running. Tests that need the
// traffic spread over time set their own rate.
relay_sim::Config fast_depth_only(std::uint64_t messages) {
    relay_sim::Config cfg;
    cfg.seed = 42;
    cfg.with_trades = false;
    cfg.send_snapshot = false;
    cfg.send_contract_info = false;
    cfg.rate = 0;
    cfg.stall_after = messages;
    return cfg;
}

TEST_F(WsClientTest, StreamsSnapshotThenChangesInOrder) {
    relay_sim::Config cfg = fast_depth_only(202);  // snapshot + company + 200 changes
    cfg.send_snapshot = true;
    cfg.send_contract_info = true;
    start_sim(cfg);
    start_client(sim->ws_url());
    // One clear, the snapshot rows and 200 changes. The comparison covers order and content
    // together.
    const auto want = expected_depth(42, 200, true);
    const auto got = take(rt, rx.depth, want.size());
    ASSERT_EQ(got.size(), want.size());
    EXPECT_EQ(got, want);
    auto company = take(rt, rx.company, 1);
    ASSERT_EQ(company.size(), 1u);
    EXPECT_EQ(company[0], (CompanyInfo{"AAPL Synthetic Holdings Inc", "Technology", "Computers"}));
    EXPECT_EQ(log_count(kInfo, "L2 WS connected, subscribed to AAPL"), 1u);
    // The client was started without LULD, so the relay must not have seen such a subscription.
    EXPECT_EQ(sim->stats().luld_subscribes.load(), 0u);
}

TEST_F(WsClientTest, SequenceGapIsWarnedExactlyOnce) {
    relay_sim::Config cfg = fast_depth_only(5);
    // The step from 2 to 5 misses 5 - 2 - 1 = 2 numbers. The late 3 and 4 lie below the highest
    // number seen and must not add a warning.
    cfg.seq_script = {1, 2, 5, 3, 4};
    start_sim(cfg);
    start_client(sim->ws_url());
    ASSERT_EQ(take(rt, rx.depth, 5).size(), 5u);
    EXPECT_EQ(cap.count(kWarn, kTarget, "L2 seq gap: 2 messages missed (last=2, got=5)"), 1u);
    // Counted by prefix, so that a second gap line with other numbers would show up too.
    std::size_t gaps = 0;
    for (const auto& r : cap.records()) gaps += r.text.starts_with("L2 seq gap") ? 1 : 0;
    EXPECT_EQ(gaps, 1u);
}

// A gap marks the book at once; the client asks the relay again, and the fresh snapshot that
// answers clears the book and fills it: once the relay is quiet, the book is the relay's.
TEST_F(WsClientTest, AGapIsMendedByTheSnapshotOfAResync) {
    RelayBook relay;
    relay_sim::Config cfg = fast_depth_only(1500);
    cfg.send_snapshot = true;
    cfg.rate = 3000;
    // Skipped numbers make the client see gaps at intervals, so more than one resync is needed
    // before the relay goes quiet.
    cfg.skip_seq_every = 400;
    cfg.observe = relay.observer();
    start_sim(cfg);
    start_client(sim->ws_url());
    // The sink takes over the depth receiver and applies the records to a book of its own;
    // rx.depth is not to be read after this.
    BookSink sink(rt, std::move(rx.depth));
    EXPECT_TRUE(eventually([&] { return !health->last().verified; }));
    ASSERT_TRUE(eventually([&] { return sim->stats().resubscribes >= 2; }));
    // The books are compared after the last message has been sent. While the market moves, records
    // still on their way would make them differ.
    EXPECT_TRUE(eventually([&] { return sim->stats().data_messages >= 1500; }));
    EXPECT_TRUE(eventually([&] { return same_rows(sink.book(), relay.book()); }));
    // The last gap's resync has been answered: the mark is down.
    EXPECT_TRUE(eventually([&] { return health->last().verified; }, 12s));
    EXPECT_GE(sink.emptied(), 2u) << "the first rows and each answer go into an empty book";
    EXPECT_GE(log_count(kInfo,
                        "L2 WS: asking the relay again for AAPL: the book may have lost "
                        "updates"),
              2u);
}

// A relay that does not answer a repeated subscribe: after 2 s the connection is made again,
// and the link says why.
TEST_F(WsClientTest, NoSnapshotForAResyncMakesTheConnectionAgain) {
    relay_sim::Config cfg = fast_depth_only(100);
    cfg.rate = 2000;
    cfg.skip_seq_every = 20;
    cfg.ignore_resubscribe = true;
    start_sim(cfg);
    std::vector<feed::LinkState> states;
    // The link callback may run on a runtime thread while the test thread polls the list, so both
    // take this lock.
    std::mutex states_mutex;
    // Opened before the client starts, so that the states of its first connection are recorded as
    // well.
    link->open([&](const feed::LinkState& s) {
        std::lock_guard lock(states_mutex);
        states.push_back(s);
    });
    start_client(sim->ws_url());
    ASSERT_TRUE(eventually([&] {
        return log_count(kWarn,
                         "L2 WS: no snapshot for AAPL within 2 s of asking again; reconnecting") ==
               1;
    }));
    EXPECT_TRUE(eventually([&] {
        // The last state is what counts, because the link passes through others before it reaches
        // the retry.
        std::lock_guard lock(states_mutex);
        return !states.empty() && states.back().kind == feed::LinkState::Kind::Retrying &&
               states.back().detail == "resync: no snapshot from the relay";
    }));
    EXPECT_FALSE(health->last().verified) << "the old rows are still up until the new ones come";
}

TEST_F(WsClientTest, KeepAlivesStatusAndUnknownFramesWhileNothingIsLost) {
    relay_sim::Config cfg = fast_depth_only(301);  // 300 changes and the LULD band
    // At 2000 a second the 301 messages last about 150 ms, which leaves room for several pings 20
    // ms apart; the checks below ask for at least three answers.
    cfg.rate = 2000;
    cfg.ping_interval_ms = 20;
    cfg.status_text_every = 50;
    cfg.unknown_text_every = 70;
    cfg.bad_frame_every = 40;
    start_sim(cfg);
    start_client(sim->ws_url(), /*luld=*/true);
    EXPECT_EQ(take(rt, rx.depth, 300).size(), 300u);
    // Pong messages and pong frames have separate counters, and both kinds of keep-alive must have
    // been answered.
    EXPECT_TRUE(eventually(
        [&] { return sim->stats().pongs_received >= 3 && sim->stats().pong_frames >= 3; }));
    EXPECT_EQ(sim->stats().unknown_controls.load(), 0u);  // every pong was exactly the pong object
    EXPECT_EQ(sim->stats().luld_subscribes.load(), 1u);
    EXPECT_GE(
        log_count(kDebug, R"(L2 WS status message: {"type":"Status","message":"feed healthy"})"),
        1u);
    EXPECT_GE(
        log_count(kDebug,
                  R"(L2 WS unknown text message: {"type":"Notice","text":"maintenance at 20:00"})"),
        1u);
    EXPECT_GE(
        log_count(kDebug, "Failed to decode msgpack L2 message: invalid MessagePack marker 0xc1"),
        1u);
    EXPECT_EQ(log_count(kInfo, "L2 WS connected, subscribed to AAPL (with LULD)"), 1u);
    EXPECT_FALSE(take(rt, rx.luld, 1).empty());
}

TEST_F(WsClientTest, ShutdownBeforeConnect) {
    start_sim(fast_depth_only(1));
    start_client(sim->ws_url(), false, /*stopped=*/true);
    ASSERT_TRUE(client_ends());
    EXPECT_EQ(log_count(kInfo, "L2 WS task: shutdown before connect for AAPL"), 1u);
    // Adds one for each line of the client's target, whatever its level. With the exact line
    // checked above, a total of 1 means that it logged nothing else.
    std::size_t client_lines = 0;
    for (const auto& r : cap.records()) client_lines += r.target == kTarget;
    EXPECT_EQ(client_lines, 1u);
    EXPECT_EQ(sim->stats().connections.load(), 0u);
    // The senders went away with the finished client and nothing had been put in, so the channel
    // ends at once.
    EXPECT_TRUE(rx.depth.ended());
}

TEST_F(WsClientTest, ShutdownDuringConnect) {
    // A listener that accepts and never answers the opening handshake.
    asio::ip::tcp::acceptor silent(rt.executor(), {asio::ip::make_address("127.0.0.1"), 0});
    // Keeps the accepted connection open. If it were closed, the handshake would fail instead of
    // hanging and the test would meet another path.
    asio::ip::tcp::socket held(rt.executor());
    // Atomic because the accept handler runs on a runtime thread while the test thread polls it.
    std::atomic<bool> accepted{false};
    silent.async_accept(held, [&](boost::system::error_code ec) { accepted = !ec; });
    start_client("ws://127.0.0.1:" + std::to_string(silent.local_endpoint().port()) + "/api/ws/l2");
    ASSERT_TRUE(eventually([&] { return accepted.load(); }));
    // The accept can complete before the client has resumed from its own connect. The short sleep
    // gives it time to reach the wait for the handshake reply.
    std::this_thread::sleep_for(50ms);
    stop_tx->send(true);
    ASSERT_TRUE(client_ends(5s));
    EXPECT_EQ(log_count(kInfo, "L2 WS task: shutdown during connect for AAPL"), 1u);
}

TEST_F(WsClientTest, ShutdownWhileStreamingClosesAndFalseKeepsStreaming) {
    relay_sim::Config cfg = fast_depth_only(0);
    cfg.rate = 500;
    start_sim(cfg);
    start_client(sim->ws_url());
    ASSERT_EQ(take(rt, rx.depth, 20).size(), 20u);
    // Sending false changes nothing about the request, though it may wake the client. It has to
    // look at the value and go on streaming.
    stop_tx->send(false);
    EXPECT_EQ(take(rt, rx.depth, 20).size(), 20u);
    stop_tx->send(true);
    ASSERT_TRUE(client_ends());
    EXPECT_EQ(log_count(kInfo, "L2 WS task: shutdown signal for AAPL, closing"), 1u);
    // The close has to reach the relay as a WebSocket close frame; a dropped connection would
    // leave this count at zero.
    EXPECT_TRUE(eventually([&] { return sim->stats().close_frames == 1; }));
    EXPECT_EQ(log_count(kInfo, "L2 WS disconnected for AAPL, reconnecting in 5s..."), 0u);
    take(rt, rx.depth, 100000, 2s);  // drain: the channel then ends
    EXPECT_TRUE(rx.depth.ended());
}

// A record already on its way into a full channel is delivered before the client ends.
TEST_F(WsClientTest, ShutdownLetsTheWaitingSendFinish) {
    start_sim(fast_depth_only(3000));
    start_client(sim->ws_url());
    // Nobody reads the depth channel yet. Once the relay has sent this many messages the channel
    // is full and the client is suspended in a send.
    ASSERT_TRUE(eventually([&] { return sim->stats().data_messages >= 1100; }));
    std::this_thread::sleep_for(50ms);
    stop_tx->send(true);
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(client.is_finished());  // still waiting for room in the depth channel
    // Reading makes room, so the waiting send completes and the client can end. The relay was
    // stopped early, so fewer than 3000 records may come.
    const auto got = take(rt, rx.depth, 3000, 5s);
    ASSERT_TRUE(client_ends());
    ASSERT_GT(got.size(), 1000u);
    // The first record is the clear, hence the minus one: 1,002 records would be the clear and
    // 1,001 rows. Equality shows that the rows up to the stop arrived without a hole or a repeat.
    EXPECT_EQ(got, expected_depth(42, got.size() - 1, false));
    EXPECT_EQ(log_count(kInfo, "L2 WS task: shutdown signal for AAPL, closing"), 1u);
}

TEST_F(WsClientTest, DroppedTradesConsumerEndsTheClientWithACloseFrame) {
    relay_sim::Config cfg;
    cfg.rate = 300;  // the undrained depth channel must not fill before the trade arrives
    start_sim(cfg);
    start_client(sim->ws_url());
    ASSERT_FALSE(take(rt, rx.trades, 1).empty());
    rx.trades.close();
    ASSERT_TRUE(client_ends());
    EXPECT_EQ(log_count(kDebug, "Receiver dropped, closing WS"), 1u);
    EXPECT_TRUE(eventually([&] { return sim->stats().close_frames == 1; }));
    // For this client a dropped consumer is a reason to end and not to retry, so the reconnect
    // line must be absent.
    EXPECT_EQ(log_count(kInfo, "L2 WS disconnected for AAPL, reconnecting in 5s..."), 0u);
}

TEST_F(WsClientTest, SlowConsumerLosesNothing) {
    // Far more than the depth channel holds, so the relay has to be held back while the consumer
    // is idle.
    constexpr std::size_t kMessages = 5000;
    start_sim(fast_depth_only(kMessages));
    start_client(sim->ws_url());
    // Let the relay fill every buffer on the way before the consumer starts.
    std::this_thread::sleep_for(300ms);
    const auto got = take(rt, rx.depth, kMessages + 1, 20s);  // the clear, then every row
    EXPECT_EQ(got.size(), kMessages + 1);
    // The relay sent exactly this many, so the rows were not completed by a second connection
    // sending them again.
    EXPECT_EQ(sim->stats().data_messages.load(), kMessages);
    EXPECT_EQ(got, expected_depth(42, kMessages, false));
}

TEST_F(WsClientTest, ConnectRefusedIsLoggedWithoutQueryThenRetried) {
    // Binding to port 0 finds a free port; closing the acceptor again leaves nobody listening
    // there, so the connect is refused at once.
    asio::ip::tcp::acceptor probe(rt.executor(), {asio::ip::make_address("127.0.0.1"), 0});
    const auto port = probe.local_endpoint().port();
    probe.close();
    const std::string base = "ws://127.0.0.1:" + std::to_string(port) + "/api/ws/l2";
    start_client(append_api_key(base, "top-secret-key"));
    ASSERT_TRUE(eventually([&] {
        return log_count(kInfo, "L2 WS disconnected for AAPL, reconnecting in 5s...") == 1;
    }));
    // The expected text holds the address without its query, which is where the key travels.
    EXPECT_EQ(log_count(kWarn, "L2 WS connect failed (" + base + "): connect: Connection refused"),
              1u);
    EXPECT_FALSE(cap.any_contains("top-secret-key"));
}

TEST_F(WsClientTest, ApiKeyAcceptedOrRefusedNeverLogged) {
    relay_sim::Config cfg = fast_depth_only(3);
    // The key contains characters with a meaning in a URL. Left unescaped, the & would end the
    // value after "k" and the relay would refuse it.
    cfg.api_key = "k&y/1";
    start_sim(cfg);
    start_client(append_api_key(sim->ws_url(), "wrong-key-value"));
    ASSERT_TRUE(eventually([&] { return sim->stats().rejected == 1; }));
    ASSERT_TRUE(eventually([&] {
        return log_count(kInfo, "L2 WS disconnected for AAPL, reconnecting in 5s...") == 1;
    }));
    EXPECT_FALSE(cap.any_contains("wrong-key-value"));
    // The relay refused the upgrade, and the line says so.
    EXPECT_TRUE(cap.any_contains("L2 WS connect failed (" + sim->ws_url() + "): upgrade: "));
    // The refused client is still in its retry wait, and the stop must cut that short before a
    // second client takes its place.
    stop_tx->send(true);
    ASSERT_TRUE(client_ends());

    start_client(append_api_key(sim->ws_url(), "k&y/1"));
    EXPECT_EQ(take(rt, rx.depth, 3).size(), 3u);
}

// The 5-second wait is real here: one test covers the reconnect and the fresh sequence.
TEST_F(WsClientTest, ReconnectsAfterRelayCloseAndFirstEnvelopeNeverWarns) {
    relay_sim::Config cfg = fast_depth_only(0);
    cfg.rate = 1000;
    // A connection yields the clear and three rows, four records in all, so the six taken below
    // need a second connection.
    cfg.close_after = 3;
    // If the client kept its last number across connections, going from 3 to 1001 would be
    // reported as 997 missed messages.
    cfg.seq_stride = 1000;  // the second connection starts at seq 1001
    start_sim(cfg);
    start_client(sim->ws_url());
    // The limit has to cover the real 5-second wait as well as both connections.
    EXPECT_EQ(take(rt, rx.depth, 6, 15s).size(), 6u);
    EXPECT_GE(sim->stats().connections.load(), 2u);
    EXPECT_GE(log_count(kInfo, "L2 WS disconnected for AAPL, reconnecting in 5s..."), 1u);
    EXPECT_GE(log_count(kInfo, "L2 WS connected, subscribed to AAPL"), 2u);
    for (const auto& r : cap.records()) EXPECT_FALSE(r.text.starts_with("L2 seq gap")) << r.text;
}

// Adds TLS to the fixture. The order is trust(), then start_tls_sim(), then
// start_client(url(...)): the trust setting is read when the client starts, and the address needs
// the port of a running simulator.
class WssTest : public WsClientTest {
  protected:
    void trust(const std::string& ca_pem) { trusted = net::TlsTrust{ca_pem}; }
    void start_tls_sim(const devkit::TestPki& pki) {
        relay_sim::Config cfg = fast_depth_only(10);
        cfg.tls_cert_pem = pki.server_cert_pem;
        cfg.tls_key_pem = pki.server_key_pem;
        start_sim(cfg);
    }
    // The host is a parameter because it decides what the certificate is checked against: the same
    // simulator is reached as a name or as an address.
    std::string url(const char* host) const {
        return std::string("wss://") + host + ":" + std::to_string(sim->ws_port()) + "/api/ws/l2";
    }
};

TEST_F(WssTest, TrustedTestCaByNameAndByAddress) {
    auto pki = devkit::make_test_pki();
    ASSERT_TRUE(pki);
    trust(pki->ca_cert_pem);
    start_tls_sim(*pki);
    start_client(url("localhost"));
    EXPECT_EQ(take(rt, rx.depth, 10).size(), 10u);
    // The first client is ended before the second starts, so the simulator records the two server
    // names in a known order.
    stop_tx->send(true);
    ASSERT_TRUE(client_ends());
    start_client(url("127.0.0.1"));
    EXPECT_EQ(take(rt, rx.depth, 10).size(), 10u);
    // A server name is a DNS name: an address is never sent as one (RFC 6066).
    EXPECT_EQ(sim->tls_server_names(), (std::vector<std::string>{"localhost", ""}));
}

TEST_F(WssTest, UntrustedCertificateIsRefusedAndRetried) {
    // Two separate test authorities: the relay serves a certificate from one while the client
    // trusts the other, so verification has no path to a trusted root.
    auto served = devkit::make_test_pki();
    auto other = devkit::make_test_pki();
    ASSERT_TRUE(served && other);
    trust(other->ca_cert_pem);
    start_tls_sim(*served);
    start_client(url("localhost"));
    // The first refusal, then a second attempt after the real 5-second wait.
    ASSERT_TRUE(eventually(
        [&] {
            std::size_t n = 0;
            for (const auto& r : cap.records()) {
                // The comparison adds 0 or 1. A line counts when it is a warning, names this
                // address with the TLS step and gives the verification failure as its reason.
                n += r.level == kWarn &&
                     r.text.starts_with("L2 WS connect failed (" + url("localhost") + "): tls: ") &&
                     r.text.find("certificate verify failed") != std::string::npos;
            }
            return n >= 2;
        },
        15s));
    // A refused handshake must not let a record through, not even the clear that opens a
    // connection's rows.
    EXPECT_TRUE(rx.depth.try_recv() == std::nullopt);
}

}  // namespace
}  // namespace quorvane
