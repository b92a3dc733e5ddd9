/*
 * Exercises the QUIC layer directly, with server and client in one process over loopback. The
 * fixture creates a CA and server certificate, makes the CA trusted through SSL_CERT_FILE and
 * starts a server. In the two data tests a server coroutine runs on the server's executor while
 * the client coroutine runs through run_on, and the test then waits for the server task so that
 * its checks have run too. Together they cover streams, datagrams, release of finished streams and
 * refused handshakes.
 */
#include "feed_harness.hpp"

#include "quorvane/devkit/test_pki.hpp"
#include "quorvane/quic.hpp"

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
    // Declared first so that it is destroyed last, after the server that runs on its executor.
    rt::Runtime rt{2};
    devkit::TestPki pki = *devkit::make_test_pki();
    std::string ca_file = ::testing::TempDir() + "quic_ca_" + std::to_string(::getpid()) + ".pem";
    Server server;

    void SetUp() override {
        trust(pki.ca_cert_pem);
        auto s =
            Server::start(rt.executor(),
                          ServerOptions{{"marlowick-l2"}, pki.server_cert_pem, pki.server_key_pem});
        ASSERT_TRUE(s) << s.error().text;
        server = *s;
    }
    void TearDown() override {
        server.stop();
        ::unsetenv("SSL_CERT_FILE");
        std::remove(ca_file.c_str());
    }
    // Overwrites the same file each time, so the latest CA replaces the earlier one.
    // RefusedHandshakes switches CAs between connects this way and depends on a later connect
    // seeing the new content.
    void trust(const std::string& pem) {
        std::ofstream(ca_file) << pem;
        ::setenv("SSL_CERT_FILE", ca_file.c_str(), 1);
    }
    udp::endpoint server_endpoint() const {
        return udp::endpoint(asio::ip::make_address("127.0.0.1"), server.port());
    }
    // Runs `body` on the server's strand, where its connections live.
    template <class F>
    rt::TaskHandle serve(F body) {
        // Calling body only creates the coroutine, which starts later. The server handle is copied
        // into the coroutine's frame, but body itself is gone once serve returns, so a lambda
        // passed here must not rely on captures.
        return rt::TaskHandle::spawn(server.executor(), body(server));
    }
};

TEST_F(QuicTest, StreamsBothWaysAndDatagrams) {
    constexpr std::size_t kBody = 300 * 1024;  // beyond the initial stream window
    auto server_task = serve([](Server s) -> asio::awaitable<void> {
        auto conn = co_await s.accept();
        EXPECT_TRUE(conn) << (conn ? "" : conn.error().text);
        // The coroutines pair EXPECT with co_return because the ASSERT macros use a plain return,
        // which a coroutine may not contain.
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
        // A four-byte big-endian length goes before the body. 300 * 1024 is 307200, or 0x04B000,
        // so the bytes are 0, 4, 176 and 0.
        body[0] = 0;
        body[1] = static_cast<std::uint8_t>(kBody >> 16);
        body[2] = static_cast<std::uint8_t>(kBody >> 8);
        body[3] = static_cast<std::uint8_t>(kBody);
        // Neighbouring bytes differ and the pattern repeats only every 256 bytes, so most lost or
        // shifted data shows up in the client's comparison.
        for (std::size_t i = 0; i < kBody; ++i) body[4 + i] = static_cast<std::uint8_t>(i * 7);
        co_await uni->write(body);
        // Ends the sending side; the client checks for this end after reading the whole body.
        EXPECT_TRUE(uni->finish());
        for (std::uint8_t i = 0; i < 3; ++i) {
            const Bytes d{i, 1, 2, 3};
            EXPECT_TRUE(conn->send_datagram(d));
        }
        // Stay until the client has gone.
        while (!conn->closed()) {
            // Serves only as a wait: it returns an error once the connection has closed, which
            // ends the loop.
            auto more = co_await conn->recv_datagram();
            if (!more) break;
        }
        // The code and reason are those the client passes to close(), so they have to match the
        // call there.
        EXPECT_EQ(*conn->closed(), "closed by peer: application error 0: shutdown");
    });

    run_on(rt, [](udp::endpoint ep) -> asio::awaitable<void> {
        // Named first: GCC 12 double-destroys class temporaries inside co_await expressions.
        const ClientOptions options{"marlowick-l2", "127.0.0.1"};
        auto conn = co_await connect(ep, options);
        EXPECT_TRUE(conn) << (conn ? "" : conn.error().text);
        if (!conn) co_return;
        auto control = co_await conn->open_bidi_stream();
        EXPECT_TRUE(control);
        const Bytes hello = bytes_of("hello\n");
        co_await control->write(hello);
        // Seven bytes is the exact length of {"ok"} with its newline; read_exact needs the size in
        // advance.
        Bytes reply(7);
        auto r = co_await control->read_exact(reply);
        EXPECT_TRUE(r);
        EXPECT_EQ(std::string(reply.begin(), reply.end()), "{\"ok\"}\n");
        auto uni = co_await conn->accept_uni_stream();
        EXPECT_TRUE(uni);
        Bytes prefix(4);
        EXPECT_TRUE(co_await uni->read_exact(prefix));
        // Reverses the server's prefix: 4 << 16 is 262144, 176 << 8 is 45056, and together with
        // the last byte 0 they make 307200. The first byte is left out, as 24 bits are enough
        // here.
        const std::size_t len =
            std::size_t{prefix[1]} << 16 | std::size_t{prefix[2]} << 8 | prefix[3];
        EXPECT_EQ(len, 300u * 1024);
        Bytes body(len);
        EXPECT_TRUE(co_await uni->read_exact(body));
        // One flag for the whole body avoids running 307200 separate expectations.
        bool intact = true;
        for (std::size_t i = 0; i < len; ++i)
            intact = intact && body[i] == static_cast<std::uint8_t>(i * 7);
        EXPECT_TRUE(intact);
        Bytes end(1);
        // A successful read of zero bytes is how the end of the stream is reported, as opposed to
        // an error.
        auto after = co_await uni->read_some(end);
        EXPECT_TRUE(after && *after == 0);  // FIN
        std::vector<int> firsts;
        for (int i = 0; i < 3; ++i) {
            auto d = co_await conn->recv_datagram();
            EXPECT_TRUE(d);
            if (d) firsts.push_back((*d)[0]);
        }
        // QUIC does not promise datagram order, so the number received is checked and not the
        // sequence.
        EXPECT_EQ(firsts.size(), 3u);
        conn->close(0, "shutdown");
        // The closing side sees its own wording, while the server sees the code and reason as
        // coming from its peer.
        EXPECT_EQ(conn->closed(), "closed locally");
    }(server_endpoint()));
    ASSERT_TRUE(eventually([&] { return server_task.is_finished(); }));
}

// A long session opens streams by the thousand (a stream per snapshot, per tunnelled request):
// the state of finished ones must not pile up on either side.
TEST_F(QuicTest, FinishedStreamsAreForgotten) {
    // Being static, it can be used inside both lambdas without a capture.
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
                // The last byte is the stream number modulo 256, which lets the client tally
                // streams by content.
                const Bytes body{1, 2, 3, static_cast<std::uint8_t>(i)};
                co_await uni->write(body);
                EXPECT_TRUE(uni->finish());
            }
            // Polls for at most 400 * 5ms, about two seconds. Waiting on a timer instead of
            // blocking frees the executor to process the client's acknowledgements, which the
            // count depends on.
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
           [](udp::endpoint ep,
              std::shared_ptr<std::atomic<bool>> server_done) -> asio::awaitable<void> {
               const ClientOptions options{"marlowick-l2", "127.0.0.1"};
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
                   // Sampled after each read to catch the peak; a count taken only at the end
                   // would miss a pile-up that cleared later.
                   most_kept = std::max(most_kept, conn->stream_states());
               }
               // 1500 is 5 * 256 + 220, so byte values 0 to 219 must be seen six times and 220 to
               // 255 five times.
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
           }(server_endpoint(), server_done));
    ASSERT_TRUE(eventually([&] { return server_task.is_finished(); }));
}

// No coroutine accepts connections here: each handshake has to fail before there would be one to
// hand over.
TEST_F(QuicTest, RefusedHandshakes) {
    struct Case {
        const char* name;
        std::string alpn;
        std::string server_name;
        bool trust_other_ca;
        // Matched anywhere in the message, so the text around it may vary.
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
        // A newly generated CA did not sign the server's certificate, so verification fails
        // although the server is unchanged.
        if (c.trust_other_ca) trust(devkit::make_test_pki()->ca_cert_pem);
        auto result =
            run_on(rt, [](udp::endpoint ep, ClientOptions o) -> asio::awaitable<std::string> {
                auto conn = co_await connect(ep, o);
                // An unexpected success returns "connected", which contains none of the fragments,
                // so the check below fails and prints it.
                co_return conn ? std::string("connected") : conn.error().text;
            }(server_endpoint(), ClientOptions{c.alpn, c.server_name}));
        EXPECT_NE(result.find(c.error_fragment), std::string::npos) << c.name << ": " << result;
        // Restores the right CA after every case; otherwise the name mismatch case would fail for
        // the wrong reason and still pass.
        trust(pki.ca_cert_pem);
    }
}

}  // namespace
}  // namespace quorvane::quic
