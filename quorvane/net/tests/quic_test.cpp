#include "quorvane/devkit/test_support.hpp"

#include "quorvane/devkit/test_pki.hpp"
#include "quorvane/net/quic.hpp"

#include <unistd.h>
#include <cstdlib>
#include <fstream>

namespace quorvane::quic {
namespace {

using namespace quorvane::testing;
using Bytes = std::vector<std::uint8_t>;
using udp = boost::asio::ip::udp;

Bytes bytes_of(std::string_view s) {
    return Bytes(s.begin(), s.end());
}

class QuicTest : public ::testing::Test {
  protected:
    rt::Runtime rt{2};
    devkit::TestPki pki = *devkit::make_test_pki();
    net::TlsTrust trusted{pki.ca_cert_pem};
    Server server;

    void SetUp() override {
        auto s =
            Server::start(rt.executor(),
                          ServerOptions{{"marlowick-l2"}, pki.server_cert_pem, pki.server_key_pem});
        ASSERT_TRUE(s) << s.error().text;
        server = *s;
    }
    void TearDown() override { server.stop(); }
    // The client options of a connection to the test server, trusting its CA.
    ClientOptions options(std::string alpn = "marlowick-l2",
                          std::string server_name = "127.0.0.1") const {
        ClientOptions o{std::move(alpn), std::move(server_name)};
        o.trust = trusted;
        return o;
    }
    udp::endpoint server_endpoint() const {
        return udp::endpoint(asio::ip::make_address("127.0.0.1"), server.port());
    }
    // Runs `body` on the server's strand, where its connections live.
    template <class F>
    rt::TaskHandle serve(F body) {
        return rt::TaskHandle::spawn(server.executor(), body(server));
    }
};

TEST_F(QuicTest, StreamsBothWaysAndDatagrams) {
    constexpr std::size_t kBody = 300 * 1024;  // beyond the initial stream window
    auto server_task = serve([](Server s) -> asio::awaitable<void> {
        auto conn = co_await s.accept();
        EXPECT_TRUE(conn) << (conn ? "" : conn.error().text);
        if (!conn) co_return;
        EXPECT_EQ(conn->alpn(), "marlowick-l2");
        auto control = co_await conn->accept_bidi_stream();
        EXPECT_TRUE(control);
        if (!control) co_return;
        Bytes hello(6);
        auto got = co_await control->read_exact(hello);
        EXPECT_TRUE(got);
        EXPECT_EQ(std::string(hello.begin(), hello.end()), "hello\n");
        const Bytes reply = bytes_of("{\"ok\"}\n");
        co_await control->write(reply);
        auto uni = co_await conn->open_uni_stream();
        EXPECT_TRUE(uni);
        Bytes body(4 + kBody);
        body[0] = 0;
        body[1] = static_cast<std::uint8_t>(kBody >> 16);
        body[2] = static_cast<std::uint8_t>(kBody >> 8);
        body[3] = static_cast<std::uint8_t>(kBody);
        for (std::size_t i = 0; i < kBody; ++i) body[4 + i] = static_cast<std::uint8_t>(i * 7);
        co_await uni->write(body);
        EXPECT_TRUE(uni->finish());
        for (std::uint8_t i = 0; i < 3; ++i) {
            const Bytes d{i, 1, 2, 3};
            EXPECT_TRUE(conn->send_datagram(d));
        }
        // Stay until the client has gone.
        while (!conn->closed()) {
            auto more = co_await conn->recv_datagram();
            if (!more) break;
        }
        const auto why = *conn->closed();
        EXPECT_EQ(why.kind, CloseInfo::Kind::PeerApplication);
        EXPECT_EQ(why.code, 0u);
        EXPECT_EQ(why.reason, "shutdown");
        EXPECT_EQ(why.text(), "closed by peer: application error 0: shutdown");
    });

    run_on(rt, [](udp::endpoint ep, ClientOptions options) -> asio::awaitable<void> {
        auto conn = co_await connect(ep, options);
        EXPECT_TRUE(conn) << (conn ? "" : conn.error().text);
        if (!conn) co_return;
        auto control = co_await conn->open_bidi_stream();
        EXPECT_TRUE(control);
        const Bytes hello = bytes_of("hello\n");
        co_await control->write(hello);
        Bytes reply(7);
        auto r = co_await control->read_exact(reply);
        EXPECT_TRUE(r);
        EXPECT_EQ(std::string(reply.begin(), reply.end()), "{\"ok\"}\n");
        auto uni = co_await conn->accept_uni_stream();
        EXPECT_TRUE(uni);
        Bytes prefix(4);
        EXPECT_TRUE(co_await uni->read_exact(prefix));
        const std::size_t len =
            std::size_t{prefix[1]} << 16 | std::size_t{prefix[2]} << 8 | prefix[3];
        EXPECT_EQ(len, 300u * 1024);
        Bytes body(len);
        EXPECT_TRUE(co_await uni->read_exact(body));
        bool intact = true;
        for (std::size_t i = 0; i < len; ++i)
            intact = intact && body[i] == static_cast<std::uint8_t>(i * 7);
        EXPECT_TRUE(intact);
        Bytes end(1);
        auto after = co_await uni->read_some(end);
        EXPECT_TRUE(after && *after == 0);  // FIN
        std::vector<int> firsts;
        for (int i = 0; i < 3; ++i) {
            auto d = co_await conn->recv_datagram();
            EXPECT_TRUE(d);
            if (d) firsts.push_back((*d)[0]);
        }
        EXPECT_EQ(firsts.size(), 3u);
        conn->close(0, "shutdown");
        EXPECT_TRUE(conn->closed());
        if (!conn->closed()) co_return;
        EXPECT_EQ(conn->closed()->kind, CloseInfo::Kind::Local);
        EXPECT_EQ(conn->closed()->text(), "closed locally");
    }(server_endpoint(), options()));
    ASSERT_TRUE(eventually([&] { return server_task.is_finished(); }));
}

// A long session opens streams by the thousand (a stream per snapshot, per tunnelled request):
// the state of finished ones must not pile up on either side.
TEST_F(QuicTest, FinishedStreamsAreForgotten) {
    static constexpr int kStreams = 1500;  // beyond the initial stream credit
    auto server_done = std::make_shared<std::atomic<bool>>(false);
    // The flag is a parameter, not a capture: the lambda object is gone once the coroutine runs.
    auto server_task = rt::TaskHandle::spawn(
        server.executor(),
        [](Server s, std::shared_ptr<std::atomic<bool>> server_done) -> asio::awaitable<void> {
            auto conn = co_await s.accept();
            EXPECT_TRUE(conn);
            if (!conn) co_return;
            for (int i = 0; i < kStreams; ++i) {
                auto uni = co_await conn->open_uni_stream();
                EXPECT_TRUE(uni);
                if (!uni) co_return;
                const Bytes body{1, 2, 3, static_cast<std::uint8_t>(i)};
                co_await uni->write(body);
                EXPECT_TRUE(uni->finish());
            }
            for (int i = 0; i < 400 && conn->stream_states() > 0; ++i) {
                asio::steady_timer t(co_await asio::this_coro::executor, 5ms);
                co_await t.async_wait(asio::use_awaitable);
            }
            EXPECT_EQ(conn->stream_states(), 0u);
            *server_done = true;
            // Each side closes its own end: a lost close packet would otherwise leave the
            // other waiting for the idle timeout.
            conn->close(0, "done");
        }(server, server_done));
    run_on(rt,
           [](udp::endpoint ep, std::shared_ptr<std::atomic<bool>> server_done,
              ClientOptions options) -> asio::awaitable<void> {
               auto conn = co_await connect(ep, options);
               EXPECT_TRUE(conn);
               if (!conn) co_return;
               std::vector<int> seen(256, 0);  // streams may arrive out of order: count by content
               std::size_t most_kept = 0;
               for (int i = 0; i < kStreams; ++i) {
                   auto uni = co_await conn->accept_uni_stream();
                   EXPECT_TRUE(uni);
                   if (!uni) break;
                   Bytes body(4);
                   auto got = co_await uni->read_exact(body);
                   if (got) ++seen[body[3]];
                   most_kept = std::max(most_kept, conn->stream_states());
               }
               for (int b = 0; b < 256; ++b)
                   EXPECT_EQ(seen[b], kStreams / 256 + (b < kStreams % 256));
               // Arrived but not yet taken: bounded by the stream credit we give.
               EXPECT_LE(most_kept, 1000u);
               EXPECT_LE(conn->stream_states(), 1u);
               // The server counts its streams once our acknowledgements have reached it.
               while (!*server_done) {
                   asio::steady_timer t(co_await asio::this_coro::executor, 5ms);
                   co_await t.async_wait(asio::use_awaitable);
               }
               conn->close(0, "shutdown");
           }(server_endpoint(), server_done, options()));
    ASSERT_TRUE(eventually([&] { return server_task.is_finished(); }));
}

TEST_F(QuicTest, RefusedHandshakes) {
    struct Case {
        const char* name;
        std::string alpn;
        std::string server_name;
        bool trust_other_ca;
        const char* error_fragment;
    };
    const Case cases[] = {
        {"wrong ALPN", "other-proto", "127.0.0.1", false, "no application protocol"},
        {"untrusted certificate", "marlowick-l2", "localhost", true,
         "certificate verification failed"},
        {"name not in certificate", "marlowick-l2", "relay.example", false,
         "certificate verification failed"},
    };
    for (const auto& c : cases) {
        auto o = options(c.alpn, c.server_name);
        if (c.trust_other_ca) o.trust = net::TlsTrust{devkit::make_test_pki()->ca_cert_pem};
        auto result =
            run_on(rt, [](udp::endpoint ep, ClientOptions o) -> asio::awaitable<std::string> {
                auto conn = co_await connect(ep, o);
                co_return conn ? std::string("connected") : conn.error().text;
            }(server_endpoint(), o));
        EXPECT_NE(result.find(c.error_fragment), std::string::npos) << c.name << ": " << result;
    }
}

// A reader that drops a stream before its end (a tunnel session that failed, a client that went)
// gives back the connection credit of what it never read: after streams abandoned with more
// unread data in all than the connection's whole window, a new stream still gets through.
TEST_F(QuicTest, AbandonedStreamsGiveBackTheirCredit) {
    constexpr int kStreams = 200;
    constexpr std::size_t kBody = 192 * 1024;  // 200 x 192 KiB: more than twice the window
    constexpr std::size_t kLast = 4 * 1024 * 1024;
    struct Progress {
        std::atomic<int> dropped{0};
        std::atomic<bool> last_read{false};
    };
    auto progress = std::make_shared<Progress>();
    auto server_task = rt::TaskHandle::spawn(
        server.executor(), [](Server s, std::shared_ptr<Progress> p) -> asio::awaitable<void> {
            auto conn = co_await s.accept();
            EXPECT_TRUE(conn);
            if (!conn) co_return;
            const Bytes body(kBody, 7);
            for (int i = 0; i < kStreams; ++i) {
                auto uni = co_await conn->open_uni_stream();
                if (!uni) co_return;
                co_await uni->write(body);  // refused once the reader stops: that is expected
                (void)uni->finish();
            }
            while (p->dropped < kStreams) {
                asio::steady_timer t(co_await asio::this_coro::executor, 2ms);
                co_await t.async_wait(asio::use_awaitable);
            }
            auto last = co_await conn->open_uni_stream();
            if (!last) co_return;
            const Bytes big(kLast, 9);
            co_await last->write(big);
            (void)last->finish();
            co_await conn->wait_closed();
        }(server, progress));
    auto client_task =
        rt::TaskHandle::spawn(asio::make_strand(rt.executor()),
                              [](udp::endpoint ep, ClientOptions options,
                                 std::shared_ptr<Progress> p) -> asio::awaitable<void> {
                                  auto conn = co_await connect(ep, options);
                                  EXPECT_TRUE(conn);
                                  if (!conn) co_return;
                                  for (int i = 0; i < kStreams; ++i) {
                                      auto uni = co_await conn->accept_uni_stream();
                                      if (!uni) co_return;
                                      Bytes first(1);
                                      auto got = co_await uni->read_exact(first);
                                      if (!got) co_return;
                                      ++p->dropped;
                                  }  // each stream is dropped with most of its body unread
                                  auto last = co_await conn->accept_uni_stream();
                                  if (!last) co_return;
                                  Bytes all(kLast);
                                  auto got = co_await last->read_exact(all);
                                  p->last_read = got.ok();
                                  conn->close(0, "done");
                              }(server_endpoint(), options(), progress));
    EXPECT_TRUE(eventually([&] { return progress->last_read.load(); }, 20s))
        << "dropped " << progress->dropped.load() << " streams, then the last one stalled";
    client_task.abort();
    server_task.abort();
    ASSERT_TRUE(eventually([&] { return client_task.is_finished() && server_task.is_finished(); }));
}

// Streams with data take turns: a small request on one stream is answered while two bulk
// transfers run on others of the same connection, instead of waiting behind them.
TEST_F(QuicTest, ASmallRequestIsAnsweredWhileBulkStreamsRun) {
    constexpr std::size_t kBulk = 16 * 1024 * 1024;
    constexpr std::size_t kChunk = 64 * 1024;
    struct Progress {
        std::atomic<std::size_t> bulk[2]{};  // bytes the server has read of each bulk stream
        std::atomic<std::size_t> at_request[2]{};
        std::atomic<bool> answered{false};
    };
    auto progress = std::make_shared<Progress>();

    // Each stream starts with a tag byte: '0' or '1' for a bulk stream, 'E' for the echo.
    // (What the coroutines need comes in as parameters: a lambda's captures would be gone once
    // the lambda object is.)
    auto server_task = rt::TaskHandle::spawn(
        server.executor(),
        [](Server s, std::shared_ptr<Progress> progress) -> asio::awaitable<void> {
            auto conn = co_await s.accept();
            EXPECT_TRUE(conn);
            if (!conn) co_return;
            std::vector<rt::TaskHandle> handlers;
            // Named before use: GCC 12 mishandles co_await inside a call's arguments.
            const auto ex = co_await asio::this_coro::executor;
            for (int i = 0; i < 3; ++i) {
                auto stream = co_await conn->accept_bidi_stream();
                if (!stream) break;
                handlers.push_back(rt::TaskHandle::spawn(
                    ex, [](Stream st, std::shared_ptr<Progress> p) -> asio::awaitable<void> {
                        // Results are named before they are tested: GCC 12 miscompiles co_await
                        // inside a condition.
                        Bytes tag(1);
                        auto tagged = co_await st.read_exact(tag);
                        if (!tagged) co_return;
                        if (tag[0] == 'E') {
                            Bytes ping(5);
                            auto pinged = co_await st.read_exact(ping);
                            if (!pinged) co_return;
                            p->at_request[0] = p->bulk[0].load();
                            p->at_request[1] = p->bulk[1].load();
                            const Bytes pong = bytes_of("pong\n");
                            co_await st.write(pong);
                            (void)st.finish();
                            co_return;
                        }
                        const int which = tag[0] - '0';
                        Bytes buf(kChunk);
                        for (;;) {
                            auto n = co_await st.read_some(buf);
                            if (!n || *n == 0) break;
                            p->bulk[which] += *n;
                        }
                    }(std::move(*stream), progress)));
            }
            for (auto& h : handlers) co_await h.join();
            while (!conn->closed()) {
                auto more = co_await conn->recv_datagram();
                if (!more) break;
            }
        }(server, progress));

    run_on(rt,
           [](udp::endpoint ep, ClientOptions options,
              std::shared_ptr<Progress> p) -> asio::awaitable<void> {
               auto conn = co_await connect(ep, options);
               EXPECT_TRUE(conn);
               if (!conn) co_return;
               auto ex = co_await asio::this_coro::executor;
               std::vector<rt::TaskHandle> writers;
               for (char which : {'0', '1'}) {
                   auto stream = co_await conn->open_bidi_stream();
                   EXPECT_TRUE(stream);
                   if (!stream) co_return;
                   writers.push_back(
                       rt::TaskHandle::spawn(ex, [](Stream st, char tag) -> asio::awaitable<void> {
                           const Bytes first{static_cast<std::uint8_t>(tag)};
                           co_await st.write(first);
                           const Bytes chunk(kChunk, static_cast<std::uint8_t>(tag));
                           for (std::size_t sent = 0; sent < kBulk; sent += kChunk) {
                               auto w = co_await st.write(chunk);
                               if (!w) co_return;
                           }
                           (void)st.finish();
                       }(std::move(*stream), which)));
               }
               // The request goes out once both transfers are well under way.
               while (p->bulk[0] < kBulk / 16 || p->bulk[1] < kBulk / 16) {
                   asio::steady_timer t(ex, 1ms);
                   co_await t.async_wait(asio::use_awaitable);
               }
               auto echo = co_await conn->open_bidi_stream();
               EXPECT_TRUE(echo);
               if (!echo) co_return;
               const Bytes request = bytes_of("Eping\n");
               co_await echo->write(request);
               Bytes reply(5);
               auto got = co_await echo->read_exact(reply);
               EXPECT_TRUE(got);
               EXPECT_EQ(std::string(reply.begin(), reply.end()), "pong\n");
               p->answered = true;
               for (auto& w : writers) co_await w.join();
               // Queued is not delivered: the connection stays until the server has read
               // everything.
               for (int i = 0; i < 2000 && (p->bulk[0] < kBulk || p->bulk[1] < kBulk); ++i) {
                   asio::steady_timer t(ex, 5ms);
                   co_await t.async_wait(asio::use_awaitable);
               }
               conn->close(0, "done");
           }(server_endpoint(), options(), progress));
    ASSERT_TRUE(eventually([&] { return server_task.is_finished(); }));

    EXPECT_TRUE(progress->answered);
    // The request reached the server while both transfers still had most of their way to go.
    EXPECT_LT(progress->at_request[0].load(), kBulk / 2);
    EXPECT_LT(progress->at_request[1].load(), kBulk / 2);
    EXPECT_EQ(progress->bulk[0].load(), kBulk);
    EXPECT_EQ(progress->bulk[1].load(), kBulk);
}

}  // namespace
}  // namespace quorvane::quic
