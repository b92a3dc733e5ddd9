// The tunnel against the relay simulator's tunnel endpoint over loopback, with an echo back end
// behind it, driven by plain blocking TCP clients as a broker client would connect.
#include "quorvane/tunnel/tunnel_client.hpp"

#include "quorvane/core/log.hpp"
#include "quorvane/devkit/echo_backend.hpp"
#include "quorvane/devkit/relay_sim.hpp"
#include "quorvane/devkit/test_support.hpp"

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <functional>
#include <thread>

namespace quorvane::tunnel_client {
namespace {

using namespace quorvane::testing;
using tcp = boost::asio::ip::tcp;
using spdlog::level::debug;
using spdlog::level::info;
using spdlog::level::warn;

constexpr std::string_view kTarget = "quorvane::tunnel_client";
constexpr std::string_view kKey = "tunnel-key";
constexpr std::string_view kTrailer = "END";

std::string pattern(std::size_t size, std::uint8_t seed) {
    std::string s(size, '\0');
    for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 131 + seed * 7) % 251);
    return s;
}

// A simulator with a tunnel endpoint in front of the echo back end, and a tunnel to it.
struct Rig {
    std::unique_ptr<relay_sim::RelaySim> sim;
    std::optional<rt::StopSender> stop;
    std::optional<Tunnel> tunnel;
    std::string url;

    std::uint16_t port() const { return tunnel->address.port(); }
    const relay_sim::Stats& stats() const { return sim->stats(); }
    void shutdown() {
        if (!tunnel) return;
        stop->send(true);
        EXPECT_TRUE(eventually([&] { return tunnel->task.is_finished(); }));
    }
    ~Rig() {
        shutdown();
        if (sim) sim->stop();
    }
};

// How one test's simulator and tunnel differ from the defaults.
struct Options {
    std::function<void(relay_sim::Config&)> configure = [](relay_sim::Config&) {};
    std::optional<std::string> url;  // the simulator's tunnel URL unless given
    std::string key{kKey};
    std::string service = "ibkr";
    std::function<void(TunnelOptions&)> tune = [](TunnelOptions&) {};
};

Options configured(std::function<void(relay_sim::Config&)> f) {
    Options o;
    o.configure = std::move(f);
    return o;
}
Options with_url(std::string url) {
    Options o;
    o.url = std::move(url);
    return o;
}
Options with_key(std::string key) {
    Options o;
    o.key = std::move(key);
    return o;
}
Options with_service(std::string service) {
    Options o;
    o.service = std::move(service);
    return o;
}

class TunnelTest : public ::testing::Test {
  protected:
    rt::Runtime rt{2};
    LoopbackPki pki;
    log::Capture logs;
    devkit::EchoBackend backend{rt.executor(), std::string(kTrailer)};

    TunnelOptions tunnel_options(const Options& o) const {
        TunnelOptions t;
        t.trust = pki.trust();
        o.tune(t);
        return t;
    }

    std::unique_ptr<Rig> start(Options o = {}) {
        relay_sim::Config cfg;
        cfg.tls_cert_pem = pki.pki.server_cert_pem;
        cfg.tls_key_pem = pki.pki.server_key_pem;
        cfg.api_key = std::string(kKey);
        cfg.tunnel_port = 0;
        cfg.tunnel_services["ibkr"] = backend.address();
        o.configure(cfg);
        auto rig = std::make_unique<Rig>();
        auto sim = relay_sim::RelaySim::start(rt.executor(), cfg);
        EXPECT_TRUE(sim) << sim.error().text;
        if (!sim) return rig;
        rig->sim = std::move(*sim);
        rig->url = o.url.value_or(rig->sim->tunnel_url());
        auto [tx, rx] = rt::stop_signal(rt.executor());
        rig->stop.emplace(std::move(tx));
        auto t = start_tunnel(rt.executor(), rig->url, o.key, o.service, std::move(rx),
                              tunnel_options(o));
        EXPECT_TRUE(t) << t.error().text;
        if (t) rig->tunnel.emplace(std::move(*t));
        return rig;
    }

    // Text of the warning that ends a session which never reached relaying.
    static std::string session_ended(const std::string& peer, const std::string& cause) {
        return "Tunnel session from " + peer + " ended: " + cause;
    }
};

// Two dozen broker connections at once share one QUIC connection and one authentication, each
// on its own stream, byte for byte both ways. Every client ends its side first and still
// receives the rest of the echo and the trailer the back end sends after seeing that end.
TEST_F(TunnelTest, ManyTcpConnectionsShareOneAuthenticatedConnection) {
    auto rig = start();
    ASSERT_TRUE(rig->tunnel);
    EXPECT_EQ(rig->tunnel->address.address().to_string(), "127.0.0.1");
    EXPECT_NE(rig->port(), 0);
    EXPECT_EQ(rig->stats().tunnel_connections, 0u) << "no traffic before the first TCP connection";

    constexpr int kClients = 24;
    std::vector<std::string> payloads;
    for (int i = 0; i < kClients; ++i)
        payloads.push_back(pattern(i == 0 ? 4 * 1024 * 1024 : 64 * 1024 + i, i));
    std::vector<Exchange> seen(kClients);
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i)
        clients.emplace_back([&, i] { seen[i] = exchange(rig->port(), payloads[i]); });
    for (auto& c : clients) c.join();

    for (int i = 0; i < kClients; ++i) {
        ASSERT_TRUE(seen[i].connected) << i;
        EXPECT_EQ(seen[i].received.size(), payloads[i].size() + kTrailer.size()) << i;
        EXPECT_TRUE(seen[i].received == payloads[i] + std::string(kTrailer)) << i;
    }
    EXPECT_EQ(rig->stats().tunnel_connections, 1u);
    EXPECT_EQ(rig->stats().tunnel_auths, 1u);
    EXPECT_EQ(rig->stats().tunnel_streams, static_cast<std::uint64_t>(kClients));
    EXPECT_EQ(logs.count(info, kTarget, "Tunnel authenticated with " + rig->url), 1u);
    for (const auto& line : rig->sim->tunnel_service_lines()) {
        EXPECT_EQ(line, "{\"service\":\"ibkr\"}\n");
        EXPECT_EQ(line.size(), 19u);
    }
    // The session's closing line comes once both directions have ended.
    const std::string big = std::to_string(payloads[0].size());
    const std::string closed = "Tunnel closed: " + seen[0].peer + " (tcp->quic: " + big +
                               ", quic->tcp: " + std::to_string(payloads[0].size() + 3) + ")";
    EXPECT_TRUE(eventually([&] { return logs.contains(debug, kTarget, closed); })) << closed;
    EXPECT_TRUE(logs.contains(
        debug, kTarget,
        "Tunnel established: " + seen[0].peer + " -> " + rig->url + " (service: ibkr)"));
}

// Once the relay has closed the connection, the next TCP connection notices, says so, and
// authenticates a new one.
TEST_F(TunnelTest, ALostConnectionIsReplacedAtTheNextTcpConnection) {
    auto rig = start(configured([](relay_sim::Config& c) { c.tunnel_close_after_ms = 500; }));
    ASSERT_TRUE(rig->tunnel);
    EXPECT_EQ(exchange(rig->port(), "first").received, "firstEND");
    ASSERT_TRUE(eventually([&] { return rig->sim->tunnel_close_reasons().size() == 1; }));
    // The close reaches the tunnel within moments; until it has, a stream on the old connection
    // may still be refused, and the client tries again as a broker client would.
    EXPECT_TRUE(eventually([&] { return exchange(rig->port(), "again").received == "againEND"; }));
    EXPECT_GE(logs.count(info, kTarget, "Tunnel QUIC connection lost, reconnecting..."), 1u);
    EXPECT_GE(rig->stats().tunnel_auths, 2u);
}

// A session that never reaches relaying closes its TCP connection without a byte, says why in
// one warning, and the listener goes on accepting.
TEST_F(TunnelTest, FailedSessionsCloseTheTcpConnectionWithoutData) {
    struct Case {
        const char* name;
        Options options;
        std::string cause;
    };
    const Case cases[] = {
        {"auth refused", configured([](relay_sim::Config& c) { c.tunnel_refuse_auth = true; }),
         R"(Tunnel auth failed: {"error":"unauthorized"})"},
        {"wrong key", with_key("not-the-key"), R"(Tunnel auth failed: {"error":"unauthorized"})"},
        {"service refused",
         configured([](relay_sim::Config& c) { c.tunnel_refuse_service = true; }),
         R"(Tunnel handshake failed: {"error":"refused"})"},
        {"unknown service", with_service("other"),
         R"(Tunnel handshake failed: {"error":"unknown service"})"},
        {"reply of 4097 bytes",
         configured([](relay_sim::Config& c) { c.tunnel_reply_bytes = 4097; }),
         "Response too large"},
        {"no scheme", with_url("127.0.0.1:4433"), "QUIC URL must start with quic://"},
        {"no port", with_url("quic://127.0.0.1"), "QUIC URL must include port: 127.0.0.1"},
        {"bad port", with_url("quic://127.0.0.1:http"),
         "Invalid port 'http': invalid digit found in string"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        logs.clear();
        auto rig = start(c.options);
        ASSERT_TRUE(rig->tunnel);
        for (int attempt = 0; attempt < 2; ++attempt) {
            const auto seen = exchange(rig->port(), "request");
            ASSERT_TRUE(seen.connected) << "attempt " << attempt;
            EXPECT_EQ(seen.received, "");
            EXPECT_TRUE(eventually([&] {
                return logs.contains(warn, kTarget, session_ended(seen.peer, c.cause));
            })) << session_ended(seen.peer, c.cause);
        }
    }
}

// A relay that takes the auth line, or a service line, and never answers: the carried connection
// ends at the reply limit, closed without a byte, with its warning.
TEST_F(TunnelTest, SilentRelaysEndAtTheReplyLimit) {
    struct Case {
        const char* name;
        Options options;
        std::string cause;
    };
    const Case cases[] = {
        {"auth unanswered", configured([](relay_sim::Config& c) { c.tunnel_stall_auth = true; }),
         "Tunnel auth failed: no reply within 10 s"},
        {"service unanswered",
         configured([](relay_sim::Config& c) { c.tunnel_stall_reply = true; }),
         "Tunnel handshake failed: no reply within 10 s"},
    };
    // Both at once: each waits out the whole limit.
    std::vector<std::unique_ptr<Rig>> rigs;
    for (const auto& c : cases) rigs.push_back(start(c.options));
    std::vector<Exchange> seen(std::size(cases));
    std::vector<std::thread> clients;
    for (std::size_t i = 0; i < rigs.size(); ++i) {
        ASSERT_TRUE(rigs[i]->tunnel);
        clients.emplace_back([&, i] { seen[i] = exchange(rigs[i]->port(), "request"); });
    }
    for (auto& t : clients) t.join();
    for (std::size_t i = 0; i < rigs.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        ASSERT_TRUE(seen[i].connected);
        EXPECT_EQ(seen[i].received, "");
        EXPECT_TRUE(eventually([&] {
            return logs.contains(warn, kTarget, session_ended(seen[i].peer, cases[i].cause));
        })) << session_ended(seen[i].peer, cases[i].cause);
    }
}

// A quiet market: nothing crosses the tunnel for longer than the connection's idle time-out.
// The keep-alive holds the connection, and the broker connection it carries; without it the
// connection idles out and the carried connection is lost.
TEST_F(TunnelTest, KeepAliveHoldsAQuietConnectionPastItsIdleTimeOut) {
    struct Case {
        const char* name;
        std::chrono::milliseconds keep_alive;
        bool held;
    };
    for (const Case c : {Case{"keep-alive", 250ms, true}, Case{"none", 0ms, false}}) {
        SCOPED_TRACE(c.name);
        Options o;
        o.tune = [&](TunnelOptions& t) {
            t.idle_timeout = 1000ms;
            t.keep_alive = c.keep_alive;
        };
        auto rig = start(o);
        ASSERT_TRUE(rig->tunnel);
        boost::asio::io_context io;
        tcp::socket carried(io);
        carried.connect(tcp::endpoint(asio::ip::address_v4::loopback(), rig->port()));
        std::array<char, 1> echoed{};
        boost::asio::write(carried, boost::asio::buffer(std::string("a")));
        boost::asio::read(carried, boost::asio::buffer(echoed));
        ASSERT_EQ(echoed[0], 'a');

        std::this_thread::sleep_for(2500ms);  // quiet for two and a half idle time-outs

        boost::system::error_code ec;
        boost::asio::write(carried, boost::asio::buffer(std::string("b")), ec);
        if (!ec) boost::asio::read(carried, boost::asio::buffer(echoed), ec);
        if (c.held) {
            EXPECT_FALSE(ec) << ec.message();
            EXPECT_EQ(echoed[0], 'b');
            EXPECT_TRUE(rig->sim->tunnel_close_reasons().empty());
        } else {
            EXPECT_TRUE(ec) << "the carried connection outlived its QUIC connection";
            EXPECT_TRUE(eventually([&] { return !rig->sim->tunnel_close_reasons().empty(); }));
        }
        EXPECT_EQ(rig->stats().tunnel_connections, 1u);
    }
}

// The desktop program's tunnel carries connections of its own process only: one from another
// process (a shell) is closed at once with nothing carried, while the program's own is carried.
TEST_F(TunnelTest, AConnectionFromAnotherProcessIsRefused) {
    Options o;
    o.tune = [](TunnelOptions& t) { t.own_process_only = true; };
    auto rig = start(o);
    ASSERT_TRUE(rig->tunnel);
    const auto refusals = [&] {
        std::size_t n = 0;
        for (const auto& r : logs.records()) {
            n += r.level == warn &&
                 r.text.starts_with("Tunnel refused a connection from another process (127.0.0.1:");
        }
        return n;
    };
    const std::string cmd = "bash -c 'exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(rig->port()) +
                            "; printf request >&3; cat <&3' 2>/dev/null";
    FILE* other = ::popen(cmd.c_str(), "r");
    ASSERT_NE(other, nullptr);
    std::string got;
    std::array<char, 256> buf{};
    while (std::fgets(buf.data(), buf.size(), other)) got += buf.data();
    ::pclose(other);
    EXPECT_EQ(got, "");
    EXPECT_TRUE(eventually([&] { return refusals() == 1; }));
    EXPECT_EQ(rig->stats().tunnel_connections, 0u) << "nothing carried, not even a connection made";

    EXPECT_EQ(exchange(rig->port(), "ours").received, "oursEND");
    EXPECT_EQ(refusals(), 1u) << "the program's own connection is carried, not refused";
}

TEST_F(TunnelTest, AReplyLineOfExactly4096BytesIsAccepted) {
    auto rig = start(configured([](relay_sim::Config& c) { c.tunnel_reply_bytes = 4096; }));
    ASSERT_TRUE(rig->tunnel);
    EXPECT_EQ(exchange(rig->port(), "ping").received, "pingEND");
}

// A stop signal that changes to false changes nothing; true closes the shared connection with
// code 0 and "shutdown", ends the sessions still relaying, and closes the listener.
TEST_F(TunnelTest, ShutdownClosesTheConnectionAndTheListener) {
    auto rig = start();
    ASSERT_TRUE(rig->tunnel);
    EXPECT_EQ(exchange(rig->port(), "one").received, "oneEND");

    // A broker connection that stays open, relaying, when the stop comes.
    boost::asio::io_context io;
    tcp::socket open(io);
    open.connect(tcp::endpoint(asio::ip::address_v4::loopback(), rig->port()));
    boost::asio::write(open, boost::asio::buffer(std::string("held")));
    std::array<char, 4> echoed;
    boost::asio::read(open, boost::asio::buffer(echoed));

    rig->stop->send(false);
    EXPECT_EQ(exchange(rig->port(), "two").received, "twoEND");
    EXPECT_FALSE(rig->tunnel->task.is_finished());

    rig->shutdown();
    EXPECT_EQ(logs.count(info, kTarget, "Tunnel accept loop shutting down"), 1u);
    EXPECT_TRUE(eventually([&] {
        const auto reasons = rig->sim->tunnel_close_reasons();
        return reasons.size() == 1 && reasons[0] == "closed by peer: application error 0: shutdown";
    }));
    boost::system::error_code ec;
    std::array<char, 16> rest;
    const auto n = open.read_some(boost::asio::buffer(rest), ec);
    EXPECT_TRUE(ec) << "read " << n << " more bytes";
    tcp::socket late(io);
    late.connect(tcp::endpoint(asio::ip::address_v4::loopback(), rig->port()), ec);
    EXPECT_EQ(ec, boost::asio::error::connection_refused);
    EXPECT_EQ(rig->stats().tunnel_connections, 1u);
}

}  // namespace
}  // namespace quorvane::tunnel_client
