#include "quorvane/relay/ws_client.hpp"

#include "quorvane/core/control.hpp"
#include "quorvane/core/log.hpp"
#include "quorvane/core/text.hpp"
#include "quorvane/feed/intake.hpp"
#include "quorvane/feed/reconnect.hpp"
#include "quorvane/net/paced_stream.hpp"
#include "quorvane/net/url.hpp"
#include "quorvane/rt/batching_executor.hpp"
#include "quorvane/rt/deadline.hpp"
#include "quorvane/rt/mutex.hpp"
#include "quorvane/rt/race.hpp"
#include "quorvane/rt/task.hpp"
#include "quorvane/rt/tokens.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <memory>
#include <type_traits>

namespace quorvane {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

spdlog::logger& ws_log() {
    static spdlog::logger& l = log::target("quorvane::ws_client");
    return l;
}

using rt::use_tuple;

// GCC 12 mishandles class-type temporaries inside co_await expressions (double destruction):
// records and texts are built in named locals before they are awaited on.

}  // namespace

namespace ws_client {
namespace {

asio::ssl::context client_tls_context(const net::TlsTrust& trust) {
    asio::ssl::context ctx(asio::ssl::context::tls_client);
    // No readable store or an unusable CA: verification fails at the handshake, with its text.
    boost::system::error_code ignored;
    if (trust.ca_pem.empty()) {
        // The system's trusted roots; OpenSSL honours SSL_CERT_FILE / SSL_CERT_DIR here.
        ctx.set_default_verify_paths(ignored);
    } else {
        ctx.add_certificate_authority(asio::buffer(trust.ca_pem), ignored);
    }
    ctx.set_verify_mode(asio::ssl::verify_peer);
    return ctx;
}

struct PlainConn {
    static constexpr bool tls = false;
    websocket::stream<PacedStream> ws;
    PlainConn(const asio::any_io_executor& ex, const net::TlsTrust&) : ws(ex) {}
};

// The TLS context must outlive the stream that was made from it.
struct TlsConn {
    static constexpr bool tls = true;
    asio::ssl::context ctx;
    websocket::stream<beast::ssl_stream<PacedStream>> ws;
    TlsConn(const asio::any_io_executor& ex, const net::TlsTrust& trust)
        : ctx(client_tls_context(trust)), ws(ex, ctx) {}
};

PacedStream& paced_layer(websocket::stream<PacedStream>& ws) {
    return ws.next_layer();
}
PacedStream& paced_layer(websocket::stream<beast::ssl_stream<PacedStream>>& ws) {
    return ws.next_layer().next_layer();
}

// How long the socket may sit unread while messages arrive: far below the 100 ms between the
// frames the page draws, and long enough that a busy feed is read in batches of many messages.
constexpr std::chrono::milliseconds kReadPace{5};

constexpr std::chrono::seconds kOpenTimeout{30};
constexpr std::chrono::milliseconds kHeldBackLook{100};
constexpr std::chrono::seconds kCloseTimeout{3};

template <class Conn>
asio::awaitable<Result<std::unique_ptr<Conn>>> open_socket(const WsUrl& u,
                                                           const net::TlsTrust& trust) {
    auto ex = co_await asio::this_coro::executor;
    tcp::resolver resolver(ex);
    // Each failure names its step: a wrong host, a refused port, an untrusted certificate and a
    // refused upgrade each call for something else.
    auto [rec, endpoints] = co_await resolver.async_resolve(u.host, u.port, use_tuple);
    if (rec) co_return make_error("resolve: " + rec.message());

    auto conn = std::make_unique<Conn>(ex, trust);
    auto* ws = &conn->ws;
    auto& tcp_layer = beast::get_lowest_layer(*ws);
    tcp_layer.expires_after(kOpenTimeout);
    auto [cec, ep] = co_await tcp_layer.async_connect(endpoints, use_tuple);
    if (cec) co_return make_error("connect: " + cec.message());
    boost::system::error_code nodelay_ec;
    tcp_layer.socket().set_option(tcp::no_delay(true), nodelay_ec);

    if constexpr (Conn::tls) {
        auto& ssl = ws->next_layer();
        // A server name is a DNS name: an address literal is never sent (RFC 6066), and the
        // certificate is then checked against the address.
        if (!is_ip_literal(u.host) &&
            !SSL_set_tlsext_host_name(ssl.native_handle(), u.host.c_str())) {
            co_return make_error("tls: cannot set the server name");
        }
        ssl.set_verify_callback(asio::ssl::host_name_verification(u.host));
        auto [hec] = co_await ssl.async_handshake(asio::ssl::stream_base::client, use_tuple);
        if (hec) co_return make_error("tls: " + hec.message());
    }

    // From here the WebSocket layer keeps its own time-outs (none while idle).
    tcp_layer.expires_never();
    ws->set_option(websocket::stream_base::timeout::suggested(beast::role_type::client));
    ws->read_message_max(16 * 1024 * 1024);
    auto [wec] = co_await ws->async_handshake(u.host_header, u.target, use_tuple);
    if (wec) co_return make_error("upgrade: " + wec.message());
    co_return std::move(conn);
}

template <class Ws>
asio::awaitable<void> send_close(Ws& ws) {
    auto ex = co_await asio::this_coro::executor;
    auto close = [&]() -> asio::awaitable<bool> {
        const websocket::close_reason no_status;
        auto [ec] = co_await ws.async_close(no_status, use_tuple);
        co_return !ec;
    };
    auto timeout = [ex]() -> asio::awaitable<bool> {
        asio::steady_timer t(ex, kCloseTimeout);
        co_await t.async_wait(asio::use_awaitable);
        co_return true;
    };
    try {
        co_await rt::race(rt::Bias::None, close(), timeout());
    } catch (...) {
        // The result of a Close frame is ignored.
    }
}

using Outcome = feed::AttemptEnd;

// Shared by the receive loop and its parent, both on the connection's strand.
struct ReceiveEnd {
    Outcome outcome = Outcome::Reconnect;
    std::string cause;         // how the connection ended, for the link state
    bool dispatching = false;  // a record is on its way into a channel
    bool stop = false;         // the parent saw the shutdown signal
    // The receive loop's intake while it runs: the parent wakes for the book's steps when no
    // frame comes, at the time `book_timer` is set for; the receive loop sets the timer again when
    // that time may have moved (which also wakes a parent already waiting, to look again).
    feed::RelayIntake* intake = nullptr;
    asio::steady_timer* book_timer = nullptr;
};

// Asks the relay for the symbol again: its answer, a fresh snapshot, rebuilds a book that may
// have lost an update. One writer at a time on the socket.
template <class Ws>
asio::awaitable<bool> resubscribe(Ws& ws, rt::AsyncMutex<bool>& writes, const std::string& symbol) {
    const std::string text = control_json("subscribe", {{"symbol", symbol}});
    auto guard = co_await writes.lock();
    ws.text(true);
    auto [ec, n] = co_await ws.async_write(asio::buffer(text), use_tuple);
    (void)n;
    if (ec) ws_log().warn("L2 WS resubscribe send failed: {}", ec.message());
    co_return !ec;
}

// What the book asks of the connection (intake.due(), looked at first without a coroutine of its
// own, since nearly always it asks nothing): true to go on, false when the connection is to be
// made again (the relay did not answer a resync with a snapshot in time).
template <class Ws>
asio::awaitable<bool> book_step(Ws& ws, rt::AsyncMutex<bool>& writes, const std::string& symbol,
                                ReceiveEnd& end, feed::BookSync::Step step) {
    switch (step) {
        case feed::BookSync::Step::None:
            co_return true;
        case feed::BookSync::Step::Resync: {
            ws_log().info("L2 WS: asking the relay again for {}: the book may have lost updates",
                          symbol);
            const bool sent = co_await resubscribe(ws, writes, symbol);
            co_return sent;
        }
        case feed::BookSync::Step::Reconnect:
            ws_log().warn("L2 WS: no snapshot for {} within 2 s of asking again; reconnecting",
                          symbol);
            end.cause = "resync: no snapshot from the relay";
            end.outcome = Outcome::Reconnect;
            co_return false;
    }
    co_return true;
}

// The depth, trades or volume consumer has gone: the feed ends, with a Close frame.
template <class Ws>
asio::awaitable<void> close_for_gone_consumer(Ws& ws, rt::AsyncMutex<bool>& writes,
                                              ReceiveEnd& end) {
    ws_log().debug("Receiver dropped, closing WS");
    auto guard = co_await writes.lock();
    co_await send_close(ws);
    end.outcome = Outcome::Stop;
}

// The receive loop proper: reads, decodes and dispatches frame after frame. It runs as a task of
// its own on the connection's strand so that the shutdown signal can be watched beside it without
// ever cancelling a read half-way; while it waits on a full channel it reads nothing, which is
// the back-pressure that reaches the relay.
template <class Ws>
asio::awaitable<void> receive_frames(Ws& ws, const std::string& symbol, FeedSenders& senders,
                                     rt::AsyncMutex<bool>& writes, ReceiveEnd& end,
                                     feed::Recorder* recorder, feed::BookSync& sync) {
    beast::flat_buffer buf;
    sync.begin_connection();
    feed::RelayIntake intake(FeedProtocol::WebSocket, ws_log(), senders, recorder, sync);
    end.intake = &intake;
    struct Forget {
        ReceiveEnd& end;
        ~Forget() { end.intake = nullptr; }
    } forget{end};
    const bool taken = co_await intake.begin();
    if (!taken) {
        co_await close_for_gone_consumer(ws, writes, end);
        co_return;
    }
    // Messages already buffered are taken one after another within one turn of the runtime.
    const rt::BatchingExecutor batched(co_await asio::this_coro::executor);
    auto batched_tuple = asio::bind_executor(batched, use_tuple);
    for (;;) {
        buf.clear();
        auto [ec, n] = co_await ws.async_read(buf, batched_tuple);
        (void)n;
        if (ec) {
            // A Close frame from the relay and the end of the stream are ordinary ends, and an
            // aborted read is our own stop.
            const bool closed = ec == websocket::error::closed || ec == asio::error::eof ||
                                ec == beast::http::error::end_of_stream ||
                                ec == asio::ssl::error::stream_truncated;
            if (closed) {
                end.cause = "closed by the relay";
            } else if (ec != asio::error::operation_aborted) {
                ws_log().error("L2 WS error: {}", ec.message());
                end.cause = "read: " + ec.message();
            }
            co_return;
        }
        const auto data = buf.cdata();
        const std::span<const std::uint8_t> bytes(static_cast<const std::uint8_t*>(data.data()),
                                                  data.size());
        if (ws.got_text()) {
            intake.text(bytes);
            const std::string_view text(static_cast<const char*>(data.data()), data.size());
            switch (relay_text_kind(text)) {
                case RelayTextKind::KeepAlive: {
                    const std::string pong = control_json("pong");
                    auto guard = co_await writes.lock();
                    ws.text(true);
                    co_await ws.async_write(asio::buffer(pong), use_tuple);
                    break;
                }
                case RelayTextKind::Status:
                    ws_log().debug("L2 WS status message: {}", log_text(text));
                    break;
                case RelayTextKind::Other:
                    ws_log().debug("L2 WS unknown text message: {}", log_text(text));
                    break;
                case RelayTextKind::NotJson:
                    break;
            }
            continue;
        }
        bool stop = false;
        switch (intake.take(recording::EntryKind::Binary, bytes)) {
            case feed::RelayIntake::Taken::Done:
                break;
            case feed::RelayIntake::Taken::Stop:
                stop = true;
                break;
            case feed::RelayIntake::Taken::Dispatch:
                end.dispatching = true;
                stop = co_await intake.dispatch();
                break;
        }
        end.dispatching = false;
        // A shutdown that came while records were on their way ends the loop only now: sends are
        // finished, never cut short.
        if (end.stop) co_return;
        if (!stop) {
            // More frames may be buffered: never give the connection up from here.
            if (const auto step = intake.due(false); step != feed::BookSync::Step::None) {
                const bool go_on = co_await book_step(ws, writes, symbol, end, step);
                if (!go_on) co_return;
            }
            if (intake.due_moved() && end.book_timer) {
                // Set, not only cancelled: a wait the parent has not begun yet takes the new time.
                end.book_timer->expires_at(
                    intake.next_due().value_or(asio::steady_timer::time_point::max()));
            }
        }
        if (stop) {
            co_await close_for_gone_consumer(ws, writes, end);
            co_return;
        }
    }
}

// The receive loop's end, or the book's next step due (or moved).
asio::awaitable<bool> joined(const rt::TaskHandle& task) {
    co_await task.join();
    co_return true;
}
asio::awaitable<bool> book_wake(asio::steady_timer& timer) {
    auto [ec] = co_await timer.async_wait(use_tuple);
    (void)ec;  // cancelled: the time has moved, which is a reason to look again as well
    co_return true;
}

template <class Ws>
asio::awaitable<feed::Attempt> stream_connection(Ws& ws, const std::string& symbol,
                                                 rt::StopSignal& stop, FeedSenders& senders,
                                                 bool luld_enabled, feed::Recorder* recorder,
                                                 feed::BookSync& sync) {
    auto ex = co_await asio::this_coro::executor;

    ws.text(true);
    const std::string subscribe_text = control_json("subscribe", {{"symbol", symbol}});
    auto [sec, sn] = co_await ws.async_write(asio::buffer(subscribe_text), use_tuple);
    (void)sn;
    if (sec) {
        ws_log().warn("L2 WS subscribe send failed: {}", sec.message());
        co_return feed::Attempt(Outcome::ReconnectQuiet, "subscribe: " + sec.message());
    }
    if (luld_enabled) {
        const std::string luld_text = control_json("subscribe_luld", {{"symbol", symbol}});
        auto [lec, ln] = co_await ws.async_write(asio::buffer(luld_text), use_tuple);
        (void)ln;
        if (lec) ws_log().warn("L2 WS LULD subscribe send failed: {}", lec.message());
    }
    ws_log().info("L2 WS connected, subscribed to {}{}", symbol,
                  luld_enabled ? " (with LULD)" : "");
    if (recorder) recorder->connection(FeedProtocol::WebSocket, symbol);

    paced_layer(ws).set_pacing(kReadPace);
    // Pong answers, Close frames: one writer at a time on the socket.
    rt::AsyncMutex<bool> writes(ex);
    ReceiveEnd end;
    asio::steady_timer book_timer(ex);
    end.book_timer = &book_timer;
    auto receiver = rt::TaskHandle::spawn(
        ex, receive_frames(ws, symbol, senders, writes, end, recorder, sync), "ws receive");

    Outcome outcome = Outcome::Reconnect;
    std::exception_ptr failure;
    try {
        for (;;) {
            // While the book waits on the relay (a resync asked, or owed), the wait has an end
            // even when no frame comes.
            auto due = end.intake ? end.intake->next_due() : std::nullopt;
            // Held back by a full channel, the loop looks again now and then, not at once.
            if (due && end.dispatching)
                due = std::max(*due, std::chrono::steady_clock::now() + kHeldBackLook);
            book_timer.expires_at(due.value_or(asio::steady_timer::time_point::max()));
            auto woke = co_await stop.race(
                rt::race(rt::Bias::Priority, joined(receiver), book_wake(book_timer)));
            const bool ended = woke && woke->winner == 0;
            if (woke && !ended) {
                bool go_on = true;
                if (end.intake) {
                    // The receive loop waits on a full channel: it reads nothing, and the
                    // answer may be what it has not read yet.
                    const auto step = end.intake->due(!end.dispatching);
                    go_on = co_await book_step(ws, writes, symbol, end, step);
                }
                if (go_on) continue;
                outcome = end.outcome;
                break;
            }
            if (ended) {
                outcome = end.outcome;
                break;
            }
            if (!stop.requested()) continue;  // only a stop ends the connection
            ws_log().info("L2 WS task: shutdown signal for {}, closing", symbol);
            end.stop = true;
            if (end.dispatching) co_await receiver.join();
            if (!receiver.is_finished() || end.outcome != Outcome::Stop) {
                auto guard = co_await writes.lock();
                co_await send_close(ws);
            }
            outcome = Outcome::Stop;
            break;
        }
    } catch (...) {
        failure = std::current_exception();  // this task was cancelled: still end the child first
    }
    // Whatever the receive loop still waits on (a read, a full channel) ends with the socket.
    beast::error_code ignored;
    beast::get_lowest_layer(ws).socket().close(ignored);
    co_await rt::clear_cancellation();
    co_await receiver.abort_and_join();
    if (failure) std::rethrow_exception(failure);
    co_return feed::Attempt(outcome, end.cause);
}

template <class Conn>
asio::awaitable<feed::Attempt> connect_once(const WsUrl& u, const std::string& url,
                                            const std::string& symbol, rt::StopSignal& stop,
                                            FeedSenders& senders, bool luld_enabled,
                                            const net::TlsTrust& trust, feed::Recorder* recorder,
                                            feed::BookSync& sync) {
    // Any change of the signal ends the connect, even one that arrives with the opened socket.
    auto socket = co_await stop.race(open_socket<Conn>(u, trust));
    if (!socket || stop.requested()) {
        ws_log().info("L2 WS task: shutdown during connect for {}", symbol);
        co_return Outcome::Stop;
    }
    if (!socket->ok()) {
        ws_log().warn("L2 WS connect failed ({}): {}", strip_query(url), socket->error().text);
        co_return feed::Attempt(Outcome::Reconnect, socket->error().text);
    }
    co_return co_await stream_connection(socket->value()->ws, symbol, stop, senders, luld_enabled,
                                         recorder, sync);
}

}  // namespace

asio::awaitable<void> subscribe(std::string symbol, std::string url, rt::StopSignal stop,
                                FeedSenders senders, bool luld_enabled, net::TlsTrust trust,
                                feed::RecorderPtr recorder) {
    static const feed::ReconnectPolicy policy{
        &ws_log(), RELAY_RECONNECT_DELAY_WS, "L2 WS task: shutdown before connect for {}",
        "L2 WS disconnected for {}, reconnecting in 5s...", "L2 WS task for {} ended: {}"};
    // Across the feed's connections: the book's health and the pace of its resyncs.
    feed::BookSync sync(feed::BookSync::Mode::Live);
    co_await feed::reconnect_loop(
        stop, symbol, policy,
        [&]() -> asio::awaitable<feed::Attempt> {
            auto parsed = parse_ws_url(url);
            if (!parsed) {
                ws_log().warn("L2 WS connect failed ({}): {}", strip_query(url),
                              parsed.error().text);
                co_return feed::Attempt(Outcome::Reconnect, "url: " + parsed.error().text);
            }
            if (parsed->tls) {
                co_return co_await connect_once<TlsConn>(*parsed, url, symbol, stop, senders,
                                                         luld_enabled, trust, recorder.get(), sync);
            }
            co_return co_await connect_once<PlainConn>(*parsed, url, symbol, stop, senders,
                                                       luld_enabled, trust, recorder.get(), sync);
        },
        senders.link.get());
}

}  // namespace ws_client
}  // namespace quorvane
