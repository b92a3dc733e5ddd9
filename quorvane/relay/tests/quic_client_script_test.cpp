// The QUIC relay client against a relay scripted byte by byte: reply lines at the length limit,
// a stream of exactly the largest size, and the order of datagrams and streams.
#include "quorvane/devkit/test_support.hpp"

#include "quorvane/core/log.hpp"
#include "quorvane/devkit/envelope_encoder.hpp"
#include "quorvane/devkit/test_pki.hpp"
#include "quorvane/net/quic_lines.hpp"
#include "quorvane/relay/quic_client.hpp"

#include <unistd.h>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>

namespace quorvane {
namespace {

using namespace quorvane::testing;
constexpr auto kTarget = "quorvane::quic_client";

using Script = std::function<asio::awaitable<void>(quic::Connection&)>;

// Suspends only the calling coroutine: the timer runs on that coroutine's own executor, so the
// runtime thread stays free to carry the traffic the script is waiting for.
asio::awaitable<void> pause(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
}

// The text comes by value and the bytes are a local, so both live in the coroutine frame and
// remain valid while the write is suspended.
asio::awaitable<void> write_text(quic::Stream& s, std::string text) {
    const std::vector<std::uint8_t> bytes(text.begin(), text.end());
    co_await s.write(bytes);
}

// Sends one framed payload on a new one-way stream and then finishes it, so the client sees the
// end of the stream as well as the bytes. If the stream can't be opened nothing is sent, and the
// test notices by the record that fails to arrive.
asio::awaitable<void> send_stream(quic::Connection& conn, std::vector<std::uint8_t> framed) {
    auto s = co_await conn.open_uni_stream();
    if (!s) co_return;
    co_await s->write(framed);
    EXPECT_TRUE(s->finish().ok());
}

// Position marks the record so that a test can recognise it on arrival whatever its sequence
// number is: depth_envelope(8, 0) carries seq 8, position 0 and price 100.
std::vector<std::uint8_t> depth_envelope(std::uint64_t seq, int position) {
    return devkit::encode_envelope(
        L2Envelope{seq, msg::Depth{"AAPL", position, 0, "bid", 100.0 + position, 10, "ARCA"}});
}

// Accepts connections, records the auth line, answers it with `reply`, reads the subscribe line
// and then runs the script. The connection stays open until the test ends.
class ScriptedRelay {
  public:
    // The task is spawned in the body, as the last step. serve() uses the server and also mu_ and
    // auth_lines_, which are declared after task_; by the time the body runs they have been
    // constructed.
    ScriptedRelay(rt::Executor ex, const devkit::TestPki& pki, std::string reply, Script script)
        : reply_(std::move(reply)), script_(std::move(script)) {
        auto s = quic::Server::start(
            ex, quic::ServerOptions{{"marlowick-l2"}, pki.server_cert_pem, pki.server_key_pem});
        EXPECT_TRUE(s) << s.error().text;
        server_ = *s;
        task_ = rt::TaskHandle::spawn(server_.executor(), serve(), "scripted relay");
    }
    // serve() works on this object's members, so the abort is followed by a wait for the task to
    // finish before the server is stopped and the members go away.
    ~ScriptedRelay() {
        task_.abort();
        eventually([&] { return task_.is_finished(); });
        server_.stop();
    }
    std::string url() const { return "quic://127.0.0.1:" + std::to_string(server_.port()); }
    // Returns a copy made under the lock, since serve() may append on a runtime thread while the
    // test thread reads.
    std::vector<std::string> auth_lines() const {
        std::lock_guard lock(mu_);
        return auth_lines_;
    }

  private:
    // Handles one connection at a time: the next accept waits until the handshake and the script
    // of the current one are over. A failed step of the handshake moves on to the next connection,
    // while a failed accept ends the loop.
    asio::awaitable<void> serve() {
        std::vector<quic::Connection> kept;
        for (;;) {
            auto conn = co_await server_.accept();
            if (!conn) co_return;
            // Stored before the handshake, so that the handle outlives this turn of the loop even
            // when one of the steps below fails and continues.
            kept.push_back(*conn);
            auto control = co_await conn->accept_bidi_stream();
            if (!control) continue;
            auto auth = co_await quic::read_line(*control);
            if (!auth) continue;
            {
                std::lock_guard lock(mu_);
                // Recorded before the reply goes out. A test that has seen the client report its
                // authentication can therefore read auth_lines() without waiting.
                auth_lines_.push_back(*auth);
            }
            co_await write_text(*control, reply_);
            // The script waits for the subscribe line, so no envelope it sends can come before the
            // client's subscription.
            auto sub = co_await quic::read_line(*control);
            if (!sub) continue;
            co_await script_(*conn);
        }
    }

    std::string reply_;
    // The scripts are coroutine lambdas, and their captures live in this object, not in the
    // coroutine frame. It has to outlive a running script, which is another reason for the
    // destructor's wait.
    Script script_;
    quic::Server server_;
    rt::TaskHandle task_;
    mutable std::mutex mu_;
    std::vector<std::string> auth_lines_;
};

// Holds one client and one scripted relay on a shared runtime. The runtime is declared first and
// so destroyed last, after the objects that run on it. Tests with several cases call TearDown()
// themselves and then start() again on the same fixture.
class QuicScriptTest : public ::testing::Test {
  protected:
    rt::Runtime rt{2};
    log::Capture cap;
    LoopbackPki loopback;
    devkit::TestPki& pki = loopback.pki;
    std::unique_ptr<ScriptedRelay> relay;
    std::optional<rt::StopSender> stop_tx;
    FeedReceivers rx;
    rt::TaskHandle client;

    // The client is asked to stop and waited for while the relay is still up; the relay goes last.
    // It may run twice in a row, once from a test's loop and once from GoogleTest: the stop value
    // is then already true and resetting an empty pointer does nothing.
    void TearDown() override {
        if (stop_tx) stop_tx->send(true);
        eventually([&] { return client.is_finished(); });
        relay.reset();
    }
    void start(std::string reply, Script script = {},
               std::optional<std::string> key = std::string("k")) {
        // Calling an empty std::function throws, so a test without a script gets one that returns
        // at once.
        if (!script) script = [](quic::Connection&) -> asio::awaitable<void> { co_return; };
        relay = std::make_unique<ScriptedRelay>(rt.executor(), pki, std::move(reply),
                                                std::move(script));
        auto [senders, receivers] = feed_channels(rt.executor());
        rx = std::move(receivers);
        auto [tx, shutdown] = rt::stop_signal(rt.executor());
        stop_tx.emplace(std::move(tx));
        client = rt::TaskHandle::spawn(
            rt.executor(),
            quic_client::subscribe("AAPL", relay->url(), std::move(key), std::move(shutdown),
                                   std::move(senders), false, loopback.trust()),
            "quic client");
    }
    // Polls, because the client logs from runtime threads. The count covers what was captured
    // since the last cap.clear(), so looping tests clear it before each case.
    bool logged(spdlog::level::level_enum level, const std::string& text) {
        return eventually([&] { return cap.count(level, kTarget, text) >= 1; });
    }
    // Looks at the lines captured so far without waiting, so it tells something only after the
    // records in question have been received.
    bool any_gap_warning() const {
        for (const auto& r : cap.records()) {
            if (r.text.starts_with("L2 QUIC seq gap")) return true;
        }
        return false;
    }
};

// Pins the rule for accepting a reply: at most 4096 bytes before the line feed, valid UTF-8, and
// "ok" in lower case with its quotes somewhere in the line. The reply need not be JSON. Each case
// gets a new relay and client.
TEST_F(QuicScriptTest, AuthReplyLines) {
    const std::string ok_pad = R"({"status":"ok","pad":")";
    struct Case {
        std::string name;
        std::string reply;
        std::string warning;  // empty: accepted
    };
    // The subtracted 2 is the closing quote and brace. ok_pad is 22 characters, so 4072 letters
    // give 22 + 4072 + 2 = 4096 bytes before the line feed, and one letter more gives 4097. The
    // line of 5000 bytes must be refused without waiting for a line feed.
    const std::vector<Case> cases = {
        {"4096 bytes and a line feed",
         ok_pad + std::string(4096 - ok_pad.size() - 2, 'x') + "\"}\n", ""},
        {"4097 bytes", ok_pad + std::string(4097 - ok_pad.size() - 2, 'x') + "\"}\n",
         "L2 QUIC connection error for AAPL: Response too large"},
        {"5000 bytes, no line feed", std::string(5000, 'x'),
         "L2 QUIC connection error for AAPL: Response too large"},
        {"ok quoted anywhere",
         R"(garbage "ok" trailing)"
         "\n",
         ""},
        {"OK in capitals",
         R"({"status":"OK"})"
         "\n",
         R"(L2 QUIC connection error for AAPL: QUIC auth failed: {"status":"OK"})"},
        {"ok without quotes", "status ok\n",
         "L2 QUIC connection error for AAPL: QUIC auth failed: status ok"},
        {"not UTF-8", "\"ok\"\xff\n", "L2 QUIC connection error for AAPL: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cap.clear();
        start(c.reply);
        if (c.warning.empty()) {
            EXPECT_TRUE(
                logged(spdlog::level::info, "L2 QUIC: authenticated and subscribed to AAPL"));
        } else {
            // Compared by prefix, since the case that is not UTF-8 fixes only the beginning of its
            // warning.
            EXPECT_TRUE(eventually([&] {
                for (const auto& r : cap.records()) {
                    if (r.level == spdlog::level::warn && r.text.starts_with(c.warning))
                        return true;
                }
                return false;
            }));
            EXPECT_EQ(cap.count(spdlog::level::info, kTarget,
                                "L2 QUIC: authenticated and subscribed to AAPL"),
                      0u);
        }
        // The old client has to be finished before start() replaces the relay and the stop sender
        // it depends on.
        TearDown();
        SetUp();
    }
}

// A missing key does not skip the handshake: the auth line is still sent, with an empty string in
// the key's place.
TEST_F(QuicScriptTest, WithoutAnApiKeyTheAuthLineCarriesAnEmptyKey) {
    start(R"({"status":"ok"})"
          "\n",
          {}, std::nullopt);
    ASSERT_TRUE(logged(spdlog::level::info, "L2 QUIC: authenticated and subscribed to AAPL"));
    ASSERT_FALSE(relay->auth_lines().empty());
    EXPECT_EQ(relay->auth_lines().front(), R"({"action":"auth","api_key":""})");
}

TEST_F(QuicScriptTest, AStreamOfExactlyTheLimitIsRead) {
    // A company record padded so that its envelope is exactly the largest accepted size.
    auto envelope_of = [](std::size_t pad) {
        return devkit::encode_envelope(
            L2Envelope{1, msg::ContractInfo{"AAPL", std::string(pad, 'n'), "Tech", "Phones"}});
    };
    // MessagePack gives strings longer than 65,535 bytes a larger header than shorter ones.
    // Measuring with 70,000 letters, already past that step, yields the same overhead as the much
    // longer final name.
    const std::size_t overhead = envelope_of(70'000).size() - 70'000;
    const std::size_t pad = RELAY_STREAM_MAX_PAYLOAD - overhead;
    const auto body = envelope_of(pad);
    // Guards the arithmetic above: should the encoding change, the test stops here and does not go
    // on with a size beside the limit.
    ASSERT_EQ(body.size(), RELAY_STREAM_MAX_PAYLOAD);
    start(R"({"status":"ok"})"
          "\n",
          [body](quic::Connection& conn) -> asio::awaitable<void> {
              const auto framed = devkit::frame_for_stream(body);
              co_await send_stream(conn, framed);
          });
    const auto got = take(rt, rx.company, 1);
    ASSERT_EQ(got.size(), 1u);
    ASSERT_TRUE(got[0].has_value());
    // Comparing the length with pad shows that the long name arrived whole.
    EXPECT_EQ(got[0]->long_name.size(), pad);
    EXPECT_FALSE(cap.any_contains("too large"));
}

// The client keeps one last sequence number for both transports. A jump forward counts the numbers
// between, 10 - 7 - 1 = 2 for 8 and 9, while a late lower number is delivered without a warning.
TEST_F(QuicScriptTest, DatagramsAndStreamsShareOneSequence) {
    struct Case {
        const char* name;
        bool stream_first;
        std::uint64_t first_seq, second_seq;
        const char* gap_warning;  // nullptr: none
    };
    const Case cases[] = {
        {"7 by datagram, then 8 by stream", false, 7, 8, nullptr},
        {"8 by stream, then 7 by datagram", true, 8, 7, nullptr},
        {"7 by datagram, then 10 by stream", false, 7, 10,
         "L2 QUIC seq gap: 2 messages missed (last=7, got=10)"},
        {"7 by stream, then 10 by datagram", true, 7, 10,
         "L2 QUIC seq gap: 2 messages missed (last=7, got=10)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cap.clear();
        start(R"({"status":"ok"})"
              "\n",
              [c](quic::Connection& conn) -> asio::awaitable<void> {
                  const auto first = depth_envelope(c.first_seq, 0);
                  const auto second = depth_envelope(c.second_seq, 1);
                  if (c.stream_first) {
                      const auto framed = devkit::frame_for_stream(first);
                      co_await send_stream(conn, framed);
                      // QUIC gives no order between a stream and a datagram. The pause lets the
                      // first envelope arrive before the second is sent, so that the arrival order
                      // is the one the case names.
                      co_await pause(std::chrono::milliseconds(150));
                      EXPECT_TRUE(conn.send_datagram(second).ok());
                  } else {
                      EXPECT_TRUE(conn.send_datagram(first).ok());
                      co_await pause(std::chrono::milliseconds(150));
                      const auto framed = devkit::frame_for_stream(second);
                      co_await send_stream(conn, framed);
                  }
              });
        const auto got = take(rt, rx.depth, 3);
        ASSERT_EQ(got.size(), 3u);
        EXPECT_TRUE(got[0].clear_book) << "the connection's rows start afresh";
        EXPECT_EQ(got[1].position, 0);
        EXPECT_EQ(got[2].position, 1);
        if (c.gap_warning) {
            EXPECT_EQ(cap.count(spdlog::level::warn, kTarget, c.gap_warning), 1u);
        } else {
            EXPECT_FALSE(any_gap_warning());
        }
        TearDown();
    }
}

}  // namespace
}  // namespace quorvane
