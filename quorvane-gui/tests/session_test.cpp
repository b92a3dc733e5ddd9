// Sessions against the relay simulator on loopback: the events and titles the page sees.
#include "session.hpp"
#include "commands.hpp"
#include "recording_shell.hpp"
#include "settings.hpp"

#include "quorvane/core/log.hpp"
#include "quorvane/core/text.hpp"
#include "quorvane/devkit/gateway_sim.hpp"
#include "quorvane/devkit/relay_sim.hpp"
#include "quorvane/devkit/test_pki.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <thread>

namespace quorvane::gui {
namespace {

using namespace testing;
namespace asio = boost::asio;

// Results of commands are not default-constructible, which a future needs: they travel in an
// optional.
template <class T>
std::future<std::optional<T>> start(rt::Runtime& rt, asio::awaitable<T> body) {
    // The awaitable is passed as a parameter, not captured, so it is kept in the coroutine's own
    // frame and outlives the lambda, which is gone once start() returns.
    auto wrapped = [](asio::awaitable<T> b) -> asio::awaitable<std::optional<T>> {
        co_return co_await std::move(b);
    };
    // Each call gets a strand of its own: the steps of one command never overlap, but two commands
    // started one after the other can interleave. TwoQuickConnects relies on that.
    return asio::co_spawn(asio::make_strand(rt.executor()), wrapped(std::move(body)),
                          asio::use_future);
}

// Blocks the calling thread until the coroutine ends, and get() rethrows what it threw. Call it
// from the test's thread: on a runtime thread it would hold up the executor it waits for.
template <class T>
T run(rt::Runtime& rt, asio::awaitable<T> body) {
    // There is no optional of void, and a void future has no value to construct, so this case is
    // spawned without the wrapper.
    if constexpr (std::is_void_v<T>) {
        asio::co_spawn(asio::make_strand(rt.executor()), std::move(body), asio::use_future).get();
    } else {
        return *start(rt, std::move(body)).get();
    }
}

TEST(WsUrlWithKey, KeyBecomesAQueryValue) {
    struct Case {
        const char* remote;
        std::optional<std::string> key;
        const char* want;
    };
    // The key follows "?" when the URL has no query and "&" when it has one. It is
    // percent-encoded, so "a&b#c=d" stays a single value: & becomes %26, # becomes %23 and =
    // becomes %3D.
    const Case cases[] = {
        {"wss://relay/api/ws/l2", std::nullopt, "wss://relay/api/ws/l2"},
        {"wss://relay/api/ws/l2", "K", "wss://relay/api/ws/l2?api_key=K"},
        {"wss://relay/api/ws/l2?x=1", "K", "wss://relay/api/ws/l2?x=1&api_key=K"},
        {"wss://relay/api/ws/l2", "a&b#c=d", "wss://relay/api/ws/l2?api_key=a%26b%23c%3Dd"},
    };
    for (const auto& c : cases) EXPECT_EQ(ws_url_with_key(c.remote, c.key), c.want) << c.remote;
}

// Gives each test its own runtime, relay simulator with TLS, home directory and state. The runtime
// is declared first and so destroyed last, after the shell, the simulator and the state that were
// built on its executor.
class SessionTest : public ::testing::Test {
  protected:
    rt::Runtime rt{2};
    log::Capture cap;
    std::shared_ptr<RecordingShell> shell = std::make_shared<RecordingShell>(rt.executor());
    std::unique_ptr<relay_sim::RelaySim> sim;
    SharedState state;
    // The process id keeps test runs side by side apart. Tests within one process share the path,
    // so TearDown must empty it for the next one.
    std::string home = ::testing::TempDir() + "quorvane_session_" + std::to_string(::getpid());
    devkit::TestPki pki = *devkit::make_test_pki();

    void SetUp() override {
        // HOME is redirected and XDG_CONFIG_HOME, which could point elsewhere, is removed, so that
        // settings are read and written under this directory and not in the user's own. This has
        // to come before any command runs.
        std::filesystem::create_directories(home);
        ::setenv("HOME", home.c_str(), 1);
        ::unsetenv("XDG_CONFIG_HOME");
        // The test CA becomes the trusted one, which lets TLS to the simulator verify. The
        // temporary stream closes at the end of its statement, so the file is complete before
        // anything reads it.
        const std::string ca = home + "/ca.pem";
        std::ofstream(ca) << pki.ca_cert_pem;
        ::setenv("SSL_CERT_FILE", ca.c_str(), 1);
        relay_sim::Config cfg;
        cfg.rate = 2000;
        cfg.tls_cert_pem = pki.server_cert_pem;
        cfg.tls_key_pem = pki.server_key_pem;
        // Port 0 lets the system choose a free port. That is why the settings below take their
        // URLs from the running simulator.
        cfg.quic_port = 0;
        cfg.with_trades = true;
        auto s = relay_sim::RelaySim::start(rt.executor(), cfg);
        ASSERT_TRUE(s) << s.error().text;
        sim = std::move(*s);
        InitialState init;
        // In order: remote URL, API key, protocol, QUIC URL, tunnel QUIC URL and tunnel broker
        // host. Sessions start over WebSocket without a key.
        init.settings =
            AppSettings{sim->ws_url(), std::nullopt, "ws", sim->quic_url(), sim->quic_url(), ""};
        state = std::make_shared<AppState>(rt.executor(), init);
    }
    void TearDown() override {
        // The session ends before its relay does. The other way round it would see a lost link and
        // start to reconnect.
        run(rt, disconnect_inner(state));
        sim->stop();
        std::filesystem::remove_all(home);
        ::unsetenv("SSL_CERT_FILE");
    }
    commands::Reply call(asio::awaitable<commands::Reply> cmd) { return run(rt, std::move(cmd)); }
    // The shell keeps each event as its name, a space and the JSON. The prefix with its space is
    // 18 characters long, so substr(18) leaves just the JSON.
    std::vector<std::string> statuses() const {
        std::vector<std::string> out;
        for (const auto& t : shell->texts()) {
            if (t.starts_with("connection-status ")) out.push_back(t.substr(18));
        }
        return out;
    }
};

TEST_F(SessionTest, ConnectStreamsAndDisconnectStops) {
    // The symbol is trimmed and upper-cased, "  abat " to "ABAT", and the depth of 3 is below the
    // minimum.
    auto r = call(commands::connect(shell, state, "  abat ", 3));
    ASSERT_TRUE(r) << r.error().text;
    // No wait is needed: the status has been sent by the time connect returns. The same holds for
    // disconnect further down.
    ASSERT_EQ(statuses(),
              std::vector<std::string>{
                  R"({"connected":true,"symbol":"ABAT","ibkr_rows":10,"protocol":"ws"})"});
    EXPECT_EQ(shell->titles(), std::vector<std::string>{"ABAT — mwL2 v0.9.80 (56a9513a)"});
    ASSERT_TRUE(eventually([&] { return shell->events("depth-update").size() >= 3; }));
    const auto latest = shell->events("depth-update").back();
    EXPECT_LE(latest.payload["bids"].size(), 10u);
    EXPECT_EQ((*call(commands::get_state(state)))["depth"], 10) << "depth 3 is raised to 10";
    ASSERT_TRUE(eventually([&] { return !shell->events("trade-update").empty(); }));
    ASSERT_TRUE(eventually([&] { return !shell->events("company-info").empty(); }));

    // At most ten frames a second while the feed runs at 2,000 changes a second.
    const auto before = shell->events("depth-update").size();
    std::this_thread::sleep_for(1s);
    const auto in_a_second = shell->events("depth-update").size() - before;
    // Ten frames are due in the second. One more can fall in at the edges of the window, and a
    // busy machine may drop a couple.
    EXPECT_GE(in_a_second, 8u);
    EXPECT_LE(in_a_second, 11u);

    r = call(commands::disconnect(shell, state));
    ASSERT_TRUE(r);
    // The symbol stays in the status after a disconnect, and only the protocol becomes null.
    EXPECT_EQ(statuses().back(),
              R"({"connected":false,"symbol":"ABAT","ibkr_rows":10,"protocol":null})");
    EXPECT_EQ(shell->titles().back(), "mwL2 v0.9.80 (56a9513a)");
    // Counted after disconnect has returned, so one late frame would show. The 300 ms that follow
    // are about three frame intervals.
    const auto after = shell->events("depth-update").size();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(shell->events("depth-update").size(), after) << "no frame after a disconnect";
    // The relay must receive a WebSocket close frame, not just lose the connection. It arrives on
    // its own time, hence the wait.
    EXPECT_TRUE(eventually([&] { return sim->stats().close_frames.load() == 1; }));
    EXPECT_EQ(cap.count(spdlog::level::info, "quorvane_gui::session", "LULD WS disconnected"), 2u);
}

// A book that may have lost updates says so at once, with its frames, in get_state and in the
// link's words; the mark stays up while no snapshot answers the resync.
TEST_F(SessionTest, AGapMarksTheBookOnThePageAndInTheState) {
    // The fixture's simulator is replaced by one that leaves holes in its sequence numbers.
    // Nothing has connected yet, so the old simulator and the old state can be dropped without a
    // disconnect.
    sim->stop();
    relay_sim::Config cfg;
    cfg.rate = 2000;
    // At 2,000 changes a second, a hole every 300 numbers comes about every 150 ms, so there is
    // time for a first frame before it. With resubscribes ignored no snapshot repairs the book,
    // and the mark stays long enough to be looked at.
    cfg.skip_seq_every = 300;
    cfg.ignore_resubscribe = true;
    auto s = relay_sim::RelaySim::start(rt.executor(), cfg);
    ASSERT_TRUE(s) << s.error().text;
    sim = std::move(*s);
    InitialState init;
    init.settings = AppSettings{sim->ws_url(), std::nullopt, "ws", "", "", ""};
    state = std::make_shared<AppState>(rt.executor(), init);
    ASSERT_TRUE(call(commands::connect(shell, state, "ABAT", 10)));
    // Before the first gap, frames carry no mark.
    ASSERT_TRUE(eventually([&] { return !shell->events("depth-update").empty(); }));
    // Reads the first frame and not the latest, which may already be marked.
    EXPECT_TRUE(shell->events("depth-update").front().payload["book_health"].is_null());
    ASSERT_TRUE(eventually([&] {
        const auto frames = shell->events("depth-update");
        return frames.back().payload["book_health"].is_object();
    }));
    const auto marked = shell->events("depth-update").back().payload["book_health"];
    EXPECT_EQ(marked["verified"], false);
    EXPECT_EQ(marked["resyncing"], true);
    EXPECT_GE(marked["lost"].get<int>(), 2);
    const auto st = call(commands::get_state(state));
    ASSERT_TRUE(st);
    EXPECT_EQ((*st)["book_health"]["verified"], false);
    EXPECT_TRUE((*st)["book_health"]["text"].get<std::string>().starts_with("Book may be stale"));
    // The link still counts as live, since data keep coming; only its detail carries the warning.
    // All events are searched because a later one may have followed.
    EXPECT_TRUE(eventually([&] {
        for (const auto& e : shell->events("feed-link")) {
            if (e.payload["state"] == "live" &&
                e.payload["detail"].get<std::string>().starts_with("Book may be stale \u2014"))
                return true;
        }
        return false;
    }));
    // The session did ask for a new snapshot, even though this relay does not answer.
    EXPECT_TRUE(eventually([&] { return sim->stats().resubscribes >= 1; }));
}

TEST_F(SessionTest, TwoQuickConnectsRunOneAfterTheOther) {
    // Both are started without waiting, so the second is asked for while the first may still be
    // connecting.
    auto a = start(rt, commands::connect(shell, state, "AAA", 10));
    auto b = start(rt, commands::connect(shell, state, "BBB", 10));
    // Both connects report success, including the one whose session is replaced straight away.
    ASSERT_TRUE(*a.get());
    ASSERT_TRUE(*b.get());
    const auto s = statuses();
    ASSERT_EQ(s.size(), 2u);
    EXPECT_NE(s[0], s[1]);
    // Whichever ran second owns the session; the first one's feed was told to stop.
    const std::string last = s[1].find("AAA") != std::string::npos ? "AAA" : "BBB";
    // Either may win, as they run on separate strands. What must hold is that the state agrees
    // with the last status sent.
    auto state_now = call(commands::get_state(state));
    EXPECT_EQ((*state_now)["symbol"], last);
    EXPECT_EQ((*state_now)["connected"], true);
    // Cleared once both connects are done, so a frame seen from here on shows that the remaining
    // session still streams.
    shell->clear();
    EXPECT_TRUE(eventually([&] { return !shell->events("depth-update").empty(); }));
}

TEST_F(SessionTest, LuldSwitchAndSavedSettingsReconnectARunningSession) {
    ASSERT_TRUE(call(commands::connect(shell, state, "ABAT", 10)));
    ASSERT_TRUE(eventually([&] { return !shell->events("depth-update").empty(); }));

    ASSERT_TRUE(call(commands::set_luld_enabled(shell, state, true)));
    // The second status is the sign of the reconnect: the first came from connect, this one from
    // the switch.
    EXPECT_EQ(statuses().size(), 2u);
    ASSERT_TRUE(eventually([&] { return sim->stats().luld_subscribes.load() == 1; }));
    ASSERT_TRUE(eventually([&] { return !shell->events("luld-update").empty(); }));
    EXPECT_EQ(shell->events("luld-update").front().payload["symbol"], "ABAT");

    // Over to QUIC with the next save: the running session picks it up at once.
    auto saved = call(commands::save_settings(
        shell, state,
        commands::NewSettings{"wss://127.0.0.1:1/api/ws/l2", "", "quic", sim->quic_url(),
                              "quic://127.0.0.1:1", "gw:4001"}));
    // The empty key counts as no key. The remote and tunnel URLs saved here do not lead to the
    // simulator, so the new frames below can only come through the QUIC URL.
    ASSERT_TRUE(saved) << saved.error().text;
    EXPECT_EQ(statuses().back(),
              R"({"connected":true,"symbol":"ABAT","ibkr_rows":10,"protocol":"quic"})");
    EXPECT_EQ(cap.count(spdlog::level::info, "quorvane_gui::session",
                        "L2 GUI: connecting via QUIC to " + sim->quic_url() + " for ABAT"),
              1u);
    // Frames from the WebSocket session are already in the list, so the count has to grow beyond
    // them to show that QUIC delivers.
    const auto frames = shell->events("depth-update").size();
    ASSERT_TRUE(eventually([&] { return shell->events("depth-update").size() > frames + 2; }));

    // Drops the earlier LULD events, so the status read next belongs to switching it off.
    shell->clear();
    ASSERT_TRUE(call(commands::set_luld_enabled(shell, state, false)));
    const auto luld = shell->events("luld-connection-status");
    ASSERT_FALSE(luld.empty());
    EXPECT_EQ(luld.back().payload["connected"], false);

    // What was saved: the new settings, no key, and the depth untouched.
    std::ifstream f(home + "/.config/quorvane-gui/settings.json");
    std::stringstream text;
    text << f.rdbuf();
    // The file is compared as text, so key order and indentation count too. The QUIC URL is
    // spliced in because its port differs from run to run. The depth is null as no test step has
    // set one, and the empty key was written as null.
    EXPECT_EQ(text.str(), R"({
  "remote": "wss://127.0.0.1:1/api/ws/l2",
  "api_key": null,
  "protocol": "quic",
  "quic_url": ")" + sim->quic_url() +
                              R"(",
  "depth": null,
  "tunnel_quic_url": "quic://127.0.0.1:1",
  "tunnel_ibkr_host": "gw:4001"
})");
}

TEST_F(SessionTest, ATunnelSessionNeedsAKeyAndABrokerHost) {
    struct Case {
        std::optional<std::string> key;
        std::string host;
        const char* error;
    };
    // A missing key and an empty one give the same error. The key is checked before the host: the
    // first case lacks both and is told about the key.
    const Case cases[] = {
        {std::nullopt, "", "API key is required for quic-tunnel mode"},
        {std::string(""), "gw:4001", "API key is required for quic-tunnel mode"},
        {std::string("k"), "", "Tunnel IBKR Host is required for quic-tunnel mode"},
    };
    // A session is running when the first case fails, which shows that a refused connect still
    // ends the old session.
    ASSERT_TRUE(call(commands::connect(shell, state, "ABAT", 10)));
    for (const auto& c : cases) {
        // Written straight into the settings under their lock. Going through save_settings would
        // also write the file and reconnect the running session.
        run(rt, [](SharedState s, Case c) -> asio::awaitable<void> {
            auto g = co_await s->settings.lock();
            g->protocol = "quic-tunnel";
            g->api_key = c.key;
            g->tunnel_ibkr_host = c.host;
        }(state, c));
        shell->clear();
        auto r = call(commands::connect(shell, state, "XYZ", 10));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text, c.error);
        EXPECT_TRUE(statuses().empty()) << "a failed connect sends no status";
        auto st = call(commands::get_state(state));
        EXPECT_EQ((*st)["connected"], false);
        // The state already names the symbol asked for, although the connect to it failed.
        EXPECT_EQ((*st)["symbol"], "XYZ");
    }
}

// The broker gateway stand-in behind the relay simulator's tunnel endpoint, and the settings of a
// tunnel-mode session to it.
struct TunnelRig {
    std::unique_ptr<gateway_sim::GatewaySim> gateway;
    std::unique_ptr<relay_sim::RelaySim> relay;
    std::string url;
    // The relay stops first, because its tunnel leads to the gateway. Either pointer is null when
    // its simulator did not start. A rig is local to a test body, so it goes before TearDown ends
    // the session.
    ~TunnelRig() {
        if (relay) relay->stop();
        if (gateway) gateway->stop();
    }
};

// The link as the page hears of it: after the session's own announcement, live once the relay
// sends, and cleared with the session.
TEST_F(SessionTest, TheLinkIsAnnouncedAfterTheSessionAndIsLiveOnceDataCome) {
    ASSERT_TRUE(call(commands::connect(shell, state, "ABAT", 10)));
    ASSERT_TRUE(eventually([&] {
        const auto link = shell->events("feed-link");
        return !link.empty() && link.back().payload["state"] == "live";
    }));
    const auto texts = shell->texts();
    // Gives the position of the first text with the prefix, or the end when there is none. Both
    // lookups use the same copy of the list, so their positions can be compared as order in time.
    const auto first = [&](std::string_view prefix) {
        return std::find_if(texts.begin(), texts.end(),
                            [&](const std::string& t) { return t.starts_with(prefix); });
    };
    EXPECT_LT(first("connection-status "), first("feed-link ")) << "the session comes first";
    auto st = call(commands::get_state(state));
    EXPECT_EQ((*st)["feed_link"].dump(), R"({"state":"live","detail":"","retry_in_ms":null})");
    ASSERT_TRUE(call(commands::disconnect(shell, state)));
    // Null means there is no link to speak of, unlike a link that is down and being retried.
    EXPECT_TRUE((*call(commands::get_state(state)))["feed_link"].is_null());
}

// A link that cannot come up says which step failed, why, and when it tries again; meanwhile
// the stale-feed warning, which is about a live link gone quiet, stays away.
TEST_F(SessionTest, AFailingLinkSaysWhyAndWhenAndTheStaleWarningWaits) {
    relay_sim::Config refusing;
    refusing.tls_cert_pem = pki.server_cert_pem;
    refusing.tls_key_pem = pki.server_key_pem;
    refusing.quic_port = 0;
    // This relay takes the QUIC connection and then refuses the key, so the step that fails is the
    // authentication and not the connect.
    refusing.quic_refuse_auth = true;
    auto refuser = relay_sim::RelaySim::start(rt.executor(), refusing);
    ASSERT_TRUE(refuser) << refuser.error().text;
    // Binding to port 0 finds a free port, and closing the acceptor leaves nobody listening there,
    // so a connect is refused at once. The port is read before the close, after which there is no
    // endpoint to ask.
    asio::ip::tcp::acceptor probe(rt.executor(), {asio::ip::make_address("127.0.0.1"), 0});
    const std::string closed_port = std::to_string(probe.local_endpoint().port());
    probe.close();
    struct Case {
        const char* protocol;
        std::string remote, quic_url;
        const char* detail;
        int retry_in_ms;
    };
    const Case cases[] = {
        {"ws", "ws://127.0.0.1:" + closed_port + "/api/ws/l2", "", "connect: Connection refused",
         5000},
        {"quic", "", (*refuser)->quic_url(), "auth: unauthorized", 3000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.protocol);
        InitialState init;
        init.settings = AppSettings{c.remote, "k", c.protocol, c.quic_url, c.quic_url, ""};
        // With a quiet limit of 200 ms, the 600 ms pause below is three times what would bring the
        // warning on a live link.
        init.view.stale_after_ms = 200;
        state = std::make_shared<AppState>(rt.executor(), init);
        shell->clear();
        // The connect succeeds even though the link cannot come up. In these two protocols the
        // trouble is told through feed-link events while the session keeps trying.
        ASSERT_TRUE(call(commands::connect(shell, state, "ABAT", 10)));
        ASSERT_TRUE(eventually([&] {
            const auto link = shell->events("feed-link");
            return !link.empty() && link.back().payload["state"] == "retrying";
        }));
        const auto retrying = shell->events("feed-link").back().payload;
        EXPECT_EQ(retrying["detail"], c.detail);
        EXPECT_EQ(retrying["retry_in_ms"], c.retry_in_ms);
        // Well past the quiet time: no warning while the link is down.
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
        for (const auto& e : shell->events("feed-health"))
            EXPECT_NE(e.payload["stale"], true) << e.payload.dump();
        // Each case makes a new state, so its session has to end here, before the variable is
        // overwritten. TearDown only reaches the last state.
        run(rt, disconnect_inner(state));
    }
    (*refuser)->stop();
}

// A tunnel-mode session end to end: the tunnel to the relay's tunnel endpoint, the broker
// gateway stand-in behind it, and the session's frames, prints, volume and company line from it.
class TunnelSessionTest : public SessionTest {
  protected:
    // Starts the gateway, then the relay whose tunnel leads to it, and then points the settings at
    // that relay; connect must come after this. When a start fails, the rig comes back partly
    // filled, so callers check rig->relay before they go on.
    std::unique_ptr<TunnelRig> tunnel_rig(
        gateway_sim::Config gw, std::function<void(relay_sim::Config&)> tweak = [](auto&) {}) {
        auto rig = std::make_unique<TunnelRig>();
        auto gateway = gateway_sim::GatewaySim::start(rt.executor(), gw);
        EXPECT_TRUE(gateway) << gateway.error().text;
        if (!gateway) return rig;
        rig->gateway = std::move(*gateway);
        relay_sim::Config relay;
        relay.tls_cert_pem = pki.server_cert_pem;
        relay.tls_key_pem = pki.server_key_pem;
        relay.api_key = "tunnel-key";
        relay.tunnel_port = 0;
        // The relay finds the gateway by service name, at the port it was really given. The host
        // "gw.example:4001" in the settings therefore need not exist.
        relay.tunnel_services["ibkr"] = "127.0.0.1:" + std::to_string(rig->gateway->port());
        // Runs after the defaults and before the start, so a test can override any field set
        // above.
        tweak(relay);
        auto tunnel_relay = relay_sim::RelaySim::start(rt.executor(), relay);
        EXPECT_TRUE(tunnel_relay) << tunnel_relay.error().text;
        if (!tunnel_relay) return rig;
        rig->relay = std::move(*tunnel_relay);
        rig->url = rig->relay->tunnel_url();
        run(rt, [](SharedState s, std::string url) -> asio::awaitable<void> {
            auto g = co_await s->settings.lock();
            g->protocol = "quic-tunnel";
            // Has to equal the relay's api_key above.
            g->api_key = "tunnel-key";
            g->tunnel_quic_url = url;
            g->tunnel_ibkr_host = "gw.example:4001";
        }(state, rig->url));
        return rig;
    }
    std::size_t frames() const { return shell->events("depth-update").size(); }
};

// A gateway row whose market maker is not UTF-8 (and holds a terminal's escape): every frame is
// valid JSON (the recording shell parses each one), and the maker is shown as clean text.
TEST_F(TunnelSessionTest, AMakerThatIsNotUtf8GivesValidFrames) {
    gateway_sim::Config gw;
    gw.rate = 500;
    // Each of the bytes ff and fe is not valid UTF-8 and becomes one replacement character, EF BF
    // BD. The escape byte 1b is dropped and the plain "[2J" after it stays, which gives the name
    // searched for below.
    gw.odd_depth_rows = {{"0", "BAD\xff\xfe\x1b[2J", "0", "1", "1.5", "100"}};
    auto rig = tunnel_rig(gw);
    ASSERT_TRUE(rig->relay);
    ASSERT_TRUE(call(commands::connect(shell, state, "AAPL", 50)));
    ASSERT_TRUE(eventually([&] {
        for (const auto& f : shell->events("depth-update")) {
            for (const auto& level : f.payload["bids"]) {
                for (const auto& ex : level["exchanges"]) {
                    if (ex[0] == "BAD\xEF\xBF\xBD\xEF\xBF\xBD[2J") return true;
                }
            }
        }
        return false;
    }));
    for (const auto& text : shell->texts()) {
        if (text.starts_with("depth-update ")) {
            EXPECT_TRUE(valid_utf8(text));
        }
    }
}

TEST_F(TunnelSessionTest, StreamsFromTheBrokerGateway) {
    gateway_sim::Config gw;
    gw.rate = 2000;
    // Switched on while no session runs, so it only sets the choice that the later connect picks
    // up. The events it causes are cleared below.
    ASSERT_TRUE(call(commands::set_luld_enabled(shell, state, true)));
    auto rig = tunnel_rig(gw);
    ASSERT_TRUE(rig->relay);
    shell->clear();

    auto r = call(commands::connect(shell, state, "aapl", 10));
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(statuses(),
              std::vector<std::string>{
                  R"({"connected":true,"symbol":"AAPL","ibkr_rows":10,"protocol":"quic-tunnel"})"});
    // The tunnel's local port differs from run to run, so the log line is checked in two pieces
    // around it.
    EXPECT_TRUE(cap.any_contains("L2 GUI: tunnel started on 127.0.0.1:"));
    EXPECT_TRUE(cap.any_contains(" -> " + rig->url + " -> gw.example:4001"));
    ASSERT_TRUE(eventually([&] { return frames() >= 3; }));
    const auto frame = shell->events("depth-update").back();
    EXPECT_FALSE(frame.payload["bids"].empty());
    EXPECT_FALSE(frame.payload["asks"].empty());
    // Ten rows on each side make 20 updates for the first full book, so a higher count means that
    // changes have been applied as well.
    EXPECT_GT(frame.payload["update_count"].get<std::uint64_t>(), 20u) << "the rows, then changes";
    // The gateway's rows, kept as its list: never a crossed book.
    for (const auto& f : shell->events("depth-update")) {
        const auto& bid = f.payload["best_bid"];
        const auto& ask = f.payload["best_ask"];
        // A side without rows has no best price, and there is nothing to compare in such a frame.
        if (!bid.is_number() || !ask.is_number()) continue;
        EXPECT_LT(bid.get<double>(), ask.get<double>());
    }

    ASSERT_TRUE(eventually([&] { return !shell->events("trade-update").empty(); }));
    ASSERT_TRUE(eventually([&] { return !shell->events("company-info").empty(); }));
    EXPECT_EQ(shell->events("company-info").back().payload["long_name"], "APPLE INC");
    EXPECT_TRUE(shell->events("depth-status").empty());
    // The LULD channel is closed from the start: the indicator turns connected and back at once.
    ASSERT_TRUE(eventually([&] { return shell->events("luld-connection-status").size() >= 2; }));
    EXPECT_EQ(shell->events("luld-connection-status").back().payload["connected"], false);

    ASSERT_TRUE(call(commands::disconnect(shell, state)));
    // Code 0 with "shutdown" shows that the tunnel was closed on purpose and not left to time out.
    // The relay learns of it a little later, hence the wait.
    EXPECT_TRUE(eventually([&] {
        const auto reasons = rig->relay->tunnel_close_reasons();
        return !reasons.empty() &&
               reasons.back() == "closed by peer: application error 0: shutdown";
    }));
}

// The tunnel's connection closed by the relay, or the gateway's own connection ended: the
// session stays connected, clears its book, connects again and frames flow again.
TEST_F(TunnelSessionTest, OutlivesALostTunnelAndALostGatewayConnection) {
    // Each case sets one of the two limits and leaves the other at 0, which turns it off, so just
    // one kind of loss happens.
    struct Case {
        const char* name;
        std::uint64_t gateway_end_after;
        std::uint32_t tunnel_close_after_ms;
    };
    for (const Case c :
         {Case{"tunnel connection lost", 0, 1500}, Case{"gateway connection lost", 2000, 0}}) {
        SCOPED_TRACE(c.name);
        gateway_sim::Config gw;
        gw.rate = 2000;
        gw.end_after = c.gateway_end_after;
        auto rig = tunnel_rig(
            gw, [&](relay_sim::Config& r) { r.tunnel_close_after_ms = c.tunnel_close_after_ms; });
        ASSERT_TRUE(rig->relay);
        shell->clear();
        // The log has to be emptied too, or the "connection lost" line of the first case would
        // satisfy the wait of the second.
        cap.clear();
        auto r = call(commands::connect(shell, state, "AAPL", 10));
        ASSERT_TRUE(r) << r.error().text;
        ASSERT_TRUE(eventually([&] { return frames() >= 3; }));
        ASSERT_TRUE(eventually(
            [&] { return cap.any_contains("Broker connection lost, reconnecting..."); }));
        const auto at_loss = frames();
        // A second session at the gateway proves the new connection. The frame count alone could
        // still grow from frames already on their way when the loss was logged.
        ASSERT_TRUE(eventually([&] { return rig->gateway->stats().sessions >= 2; }));
        ASSERT_TRUE(eventually([&] { return frames() >= at_loss + 10; })) << "frames flow again";
        const auto frame = shell->events("depth-update").back();
        EXPECT_FALSE(frame.payload["bids"].empty());
        EXPECT_EQ(statuses().size(), 1u) << "connected all along";
        // The page saw the link go and come back.
        std::vector<std::string> link;
        for (const auto& e : shell->events("feed-link")) link.push_back(e.payload.dump());
        ASSERT_GE(link.size(), 3u);
        // The shell's parsed payloads dump their keys in alphabetical order, while get_state dumps
        // the same link with "state" first. The expected strings differ for that reason.
        EXPECT_EQ(link.front(), R"({"detail":"","retry_in_ms":null,"state":"live"})");
        // Searched for anywhere in the list, as other link events may come between the loss and
        // the return.
        EXPECT_NE(
            std::find(
                link.begin(), link.end(),
                R"({"detail":"broker connection lost","retry_in_ms":3000,"state":"retrying"})"),
            link.end());
        EXPECT_EQ(link.back(), R"({"detail":"","retry_in_ms":null,"state":"live"})");
        EXPECT_EQ((*call(commands::get_state(state)))["connected"], true);
        // Ends the session while this round's relay and gateway are still up. The rig is destroyed
        // at the end of the round, and the next one uses the same state.
        ASSERT_TRUE(call(commands::disconnect(shell, state)));
    }
}

// A disconnect while the broker connection is still being made (a gateway that never answers):
// the connect ends at once with the reason, and nothing shows a session afterwards.
TEST_F(TunnelSessionTest, ADisconnectWhileConnectingEndsTheConnect) {
    gateway_sim::Config gw;
    gw.silent = true;
    auto rig = tunnel_rig(gw);
    ASSERT_TRUE(rig->relay);
    shell->clear();
    // Started and not run: the gateway never answers, so waiting here would keep the test from
    // ever sending the disconnect.
    auto connecting = start(rt, commands::connect(shell, state, "AAPL", 10));
    // The disconnect must find the connect under way. Sent earlier, it could run first and have
    // nothing to end.
    ASSERT_TRUE(eventually([&] { return cap.any_contains("Connecting to IBKR at 127.0.0.1:"); }));
    ASSERT_TRUE(call(commands::disconnect(shell, state)));
    // A bounded wait makes a stuck connect fail the test here, where get() alone would block for
    // good.
    ASSERT_EQ(connecting.wait_for(5s), std::future_status::ready);
    auto r = *connecting.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "Disconnected while connecting");
    // The one status is the disconnect's own; the connect that was cut short adds none.
    EXPECT_EQ(statuses(),
              std::vector<std::string>{
                  R"({"connected":false,"symbol":"AAPL","ibkr_rows":10,"protocol":null})"});
    EXPECT_EQ((*call(commands::get_state(state)))["connected"], false);
    EXPECT_TRUE(shell->events("depth-update").empty());
}

// A tunnel that cannot reach its relay gives the broker client a connection closed without
// data, which it takes for a taken client id: ten tries, then the session reports it.
TEST_F(SessionTest, ATunnelThatCannotReachTheRelay) {
    run(rt, [](SharedState s) -> asio::awaitable<void> {
        auto g = co_await s->settings.lock();
        g->protocol = "quic-tunnel";
        g->api_key = "k";
        g->tunnel_quic_url = "127.0.0.1:4433";  // not a quic:// URL
        g->tunnel_ibkr_host = "gw.example:4001";
    }(state));
    // The local end of the tunnel starts even with this URL, so the broker client does get a
    // connection, which then closes. The URL is only found wrong when that connection is to be
    // carried on.
    auto r = call(commands::connect(shell, state, "AAPL", 10));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "IBKR connect via tunnel failed: handshake: early eof");
    EXPECT_TRUE(statuses().empty());
    // The page's error speaks of the handshake only; the real cause is in the log.
    EXPECT_TRUE(cap.any_contains("Tunnel session from 127.0.0.1:"));
    EXPECT_TRUE(cap.any_contains("QUIC URL must start with quic://"));
}

TEST_F(SessionTest, CommandsOnAFreshState) {
    auto st = call(commands::get_state(state));
    ASSERT_TRUE(st);
    // The whole state is compared as text, so a new key, another default or a different order has
    // to be reflected here.
    EXPECT_EQ(
        st->dump(),
        R"({"symbol":null,"connected":false,"depth":10,"ibkr_rows":10,"company_info":null,"stats_visible":true,"always_on_top":false,"feed_link":null,"needs_setup":false,"feed_health":{"stale":false,"quiet_ms":0},"replay":null,"book_health":null,"recording":null,"protocol":null})");
    // Spaces and tabs are trimmed before the check, so a symbol made of them counts as empty.
    auto empty = call(commands::connect(shell, state, "  \t ", 50));
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().text, "Symbol cannot be empty");

    struct DepthCase {
        std::uint64_t asked, stored;
    };
    // Depths below 10 are raised to 10 and others are kept, so 3 gives 10 and 80 stays 80. The
    // stored value must appear both in the running state and in the settings file, which load()
    // reads back.
    for (const auto c : {DepthCase{3, 10}, DepthCase{10, 10}, DepthCase{80, 80}}) {
        ASSERT_TRUE(call(commands::set_depth(state, c.asked)));
        EXPECT_EQ((*call(commands::get_state(state)))["depth"], c.stored);
        EXPECT_EQ(SavedSettings::load().depth, c.stored);
    }
    // Disconnecting with no session still tells the page and resets the title.
    ASSERT_TRUE(call(commands::disconnect(shell, state)));
    // A single status also shows that the refused empty symbol above sent none.
    EXPECT_EQ(statuses(),
              std::vector<std::string>{
                  R"({"connected":false,"symbol":null,"ibkr_rows":10,"protocol":null})"});
    ASSERT_TRUE(call(commands::set_luld_enabled(shell, state, false)));
    EXPECT_EQ(shell->texts().back(), R"(luld-connection-status {"connected":false})");
    ASSERT_TRUE(call(commands::set_always_on_top(shell, state, true)));
    EXPECT_TRUE(shell->on_top_);
    EXPECT_EQ((*call(commands::get_state(state)))["always_on_top"], true);
    // The refusal comes from the recording shell, and the command must hand its text on unchanged.
    auto closed = call(commands::close_window(shell));
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().text, "closing is not allowed here");
}

}  // namespace
}  // namespace quorvane::gui
