/*
 * Feeds one symbol's relay messages into the feed channels over a WebSocket, and holds the
 * dispatch and sequence helpers that the QUIC client uses as well. subscribe parses the URL,
 * connect_once opens the socket, and stream_connection sends the subscriptions and starts
 * receive_frames as a child task, so that it can watch the shutdown signal beside it. Parent and
 * child share a ReceiveEnd and a write lock that live in the parent's frame, so the child has to
 * end first. The Outcome that comes back decides whether subscribe waits and reconnects or stops.
 */
#include "quorvane/ws_client.hpp"

#include "paced_stream.hpp"
#include "quorvane/log.hpp"
#include "quorvane/rt/batching_executor.hpp"
#include "quorvane/rt/mutex.hpp"
#include "quorvane/rt/race.hpp"
#include "quorvane/rt/task.hpp"

#include <boost/asio/as_tuple.hpp>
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

// With this token an error code comes back as the first value of a tuple instead of being thrown.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// GCC 12 mishandles class-type temporaries inside co_await expressions (double destruction):
// records and texts are built in named locals before they are awaited on.

}  // namespace

// ---- records from relay messages -----------------------------------------------------------

asio::awaitable<void> replay_snapshot_entries(std::vector<SnapshotEntry> bids,
                                              std::vector<SnapshotEntry> asks,
                                              rt::Sender<DepthUpdate>& depth) {
    // Bids go out before asks, each list in the order given. The side comes from the row's own
    // text and not from the list that holds it. The lists are parameters held in this frame, so
    // the pointers stay valid across the sends.
    for (auto* rows : {&bids, &asks}) {
        for (auto& row : *rows) {
            DepthUpdate u{
                row.position, book_side_from_text(row.side), DepthOperation::Insert, row.price,
                row.size,     std::move(row.exchange)};
            const bool sent = co_await depth.send(std::move(u));
            if (!sent) co_return;
        }
    }
}

// Turns one decoded message into the record of its channel. The result is true only when the
// depth, trade or volume consumer has gone, and both transports then end the connection. The case
// labels are positions in the L2Message variant; if its alternatives are reordered, std::get
// throws std::bad_variant_access.
asio::awaitable<bool> dispatch_l2_message(L2Message message, FeedSenders& s) {
    switch (message.index()) {
        case 0: {
            auto& m = std::get<msg::Depth>(message);
            DepthUpdate u{m.position,
                          book_side_from_text(m.side),
                          depth_operation_from_code(m.operation),
                          m.price,
                          m.size,
                          std::move(m.exchange)};
            const bool sent = co_await s.depth.send(std::move(u));
            co_return !sent;
        }
        case 1: {
            auto& m = std::get<msg::Trade>(message);
            TradeUpdate t{std::move(m.time), m.price, m.size, std::move(m.exchange)};
            const bool sent = co_await s.trades.send(std::move(t));
            co_return !sent;
        }
        case 2: {
            auto& m = std::get<msg::RtVolume>(message);
            RtVolumeUpdate v{m.total_volume, m.vwap};
            const bool sent = co_await s.volume.send(v);
            co_return !sent;
        }
        case 3: {
            auto& m = std::get<msg::ContractInfo>(message);
            // A gone company consumer costs only the record.
            CompanyInfoUpdate c =
                CompanyInfo{std::move(m.long_name), std::move(m.industry), std::move(m.category)};
            co_await s.company.send(std::move(c));
            co_return false;
        }
        case 4: {
            auto& m = std::get<msg::Snapshot>(message);
            // The result is false either way: a depth channel that closed during the replay is
            // noticed with the next depth row.
            co_await replay_snapshot_entries(std::move(m.bids), std::move(m.asks), s.depth);
            co_return false;
        }
        case 5: {
            auto& m = std::get<msg::DepthStatus>(message);
            co_await s.status.send(std::move(m.message));
            co_return false;
        }
        default: {
            const LuldUpdate band = luld::from_message(std::get<msg::Luld>(message));
            co_await s.luld.send(band);
            co_return false;
        }
    }
}

// Warns about skipped numbers: with last_seq 10 and seq 14 the distance is 4, so 3 messages were
// missed. seq > last_seq is tested before the subtraction because the unsigned difference would
// wrap otherwise. Zero in last_seq means nothing seen yet and gives no warning.
void track_sequence(std::uint64_t seq, std::uint64_t& last_seq, FeedTransport transport) {
    if (last_seq != 0 && seq > last_seq && seq - last_seq > 1) {
        if (transport == FeedTransport::WebSocket) {
            ws_log().warn("L2 seq gap: {} messages missed (last={}, got={})", seq - last_seq - 1,
                          last_seq, seq);
        } else {
            static spdlog::logger& quic = log::target("quorvane::quic_client");
            quic.warn("L2 QUIC seq gap: {} messages missed (last={}, got={})", seq - last_seq - 1,
                      last_seq, seq);
        }
    }
    last_seq = seq;
}

// Without a '?' find returns npos and the whole URL comes back. The connect warnings below print
// the URL through this, which keeps an api_key in the query out of those lines.
std::string strip_query(std::string_view url) {
    return std::string(url.substr(0, url.find('?')));
}

std::string percent_encode_query_value(std::string_view value) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(value.size());
    // c is unsigned because c >> 4 indexes kHex, and a signed byte of 0x80 or more would give a
    // negative index. '/' is 0x2F, so the two indexes are 2 and 15, which gives "%2F". UTF-8 text
    // is encoded byte by byte.
    for (unsigned char c : value) {
        const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                                (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' ||
                                c == '~';
        if (unreserved) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

std::string append_api_key(std::string url, std::string_view api_key) {
    // "/feed" becomes "/feed?api_key=K" and "/feed?x=1" becomes "/feed?x=1&api_key=K". Only the
    // key is encoded; the URL itself is left as given.
    url += url.find('?') == std::string::npos ? '?' : '&';
    url += "api_key=";
    url += percent_encode_query_value(api_key);
    return url;
}

namespace ws_client {
namespace {

struct WsUrl {
    bool tls = false;
    std::string host;  // without brackets
    std::string port;
    std::string target;  // path and query
    // The authority as written, with brackets and port, unlike host, which feeds the resolver and
    // the TLS name check.
    std::string host_header;
};

Result<WsUrl> parse_ws_url(std::string_view url) {
    WsUrl out;
    std::string_view rest;
    if (url.starts_with("wss://")) {
        out.tls = true;
        rest = url.substr(6);
    } else if (url.starts_with("ws://")) {
        rest = url.substr(5);
    } else {
        return make_error("URL scheme must be ws or wss");
    }
    // The authority ends at the first '/', '?' or '#'. "host:8080?x=1" splits into "host:8080" and
    // "?x=1", and the target below gets its missing slash and becomes "/?x=1".
    const auto slash = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, slash);
    std::string_view target = slash == std::string_view::npos ? "/" : rest.substr(slash);
    if (authority.find('@') != std::string_view::npos) return make_error("user info in URL");
    std::string_view host = authority, port;
    // Brackets are handled first, because the colons inside an IPv6 address would otherwise be
    // taken for the start of a port. After the closing bracket only a colon or the end may follow.
    if (authority.starts_with('[')) {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) return make_error("unterminated IPv6 address");
        host = authority.substr(1, close - 1);
        if (close + 1 < authority.size()) {
            if (authority[close + 1] != ':') return make_error("invalid authority");
            port = authority.substr(close + 2);
        }
    } else if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
    }
    if (host.empty()) return make_error("URL has no host");
    out.host = std::string(host);
    // An empty port, as in "host:", takes the scheme's default just like a missing one.
    out.port = port.empty() ? (out.tls ? "443" : "80") : std::string(port);
    out.target = target.starts_with('/') ? std::string(target) : "/" + std::string(target);
    if (auto hash = out.target.find('#'); hash != std::string::npos) out.target.resize(hash);
    out.host_header = std::string(authority);
    return out;
}

asio::ssl::context client_tls_context() {
    asio::ssl::context ctx(asio::ssl::context::tls_client);
    // The system's trusted roots; OpenSSL honours SSL_CERT_FILE / SSL_CERT_DIR here.
    boost::system::error_code ignored;  // no readable default store: verification fails later
    ctx.set_default_verify_paths(ignored);
    // This checks the certificate chain; that the certificate belongs to the host is checked by
    // the callback set in open_socket.
    ctx.set_verify_mode(asio::ssl::verify_peer);
    return ctx;
}

struct PlainConn {
    static constexpr bool tls = false;
    websocket::stream<PacedStream> ws;
    explicit PlainConn(const asio::any_io_executor& ex) : ws(ex) {}
};

// The TLS context must outlive the stream that was made from it.
struct TlsConn {
    static constexpr bool tls = true;
    // Declared before ws: members are built in this order and destroyed in reverse, so ctx is
    // there first and goes last.
    asio::ssl::context ctx;
    websocket::stream<beast::ssl_stream<PacedStream>> ws;
    explicit TlsConn(const asio::any_io_executor& ex) : ctx(client_tls_context()), ws(ex, ctx) {}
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

// One deadline for the TCP connect and the TLS handshake together; the WebSocket handshake has its
// own time-out.
constexpr std::chrono::seconds kOpenTimeout{30};
constexpr std::chrono::seconds kCloseTimeout{3};

// Resolves, connects, shakes hands for TLS where needed and then for WebSocket. A failed step
// returns its error text, and the unique_ptr closes what was opened. Shutdown is not looked at
// here: connect_once races this coroutine against the signal.
template <class Conn>
asio::awaitable<Result<std::unique_ptr<Conn>>> open_socket(const WsUrl& u) {
    auto ex = co_await asio::this_coro::executor;
    tcp::resolver resolver(ex);
    auto [rec, endpoints] = co_await resolver.async_resolve(u.host, u.port, use_tuple);
    if (rec) co_return make_error(rec.message());

    auto conn = std::make_unique<Conn>(ex);
    auto* ws = &conn->ws;
    auto& tcp_layer = beast::get_lowest_layer(*ws);
    tcp_layer.expires_after(kOpenTimeout);
    auto [cec, ep] = co_await tcp_layer.async_connect(endpoints, use_tuple);
    if (cec) co_return make_error(cec.message());
    boost::system::error_code nodelay_ec;
    tcp_layer.socket().set_option(tcp::no_delay(true), nodelay_ec);

    if constexpr (Conn::tls) {
        auto& ssl = ws->next_layer();
        // Must come before the handshake, since the name travels in its first message and lets a
        // server with several certificates choose one.
        if (!SSL_set_tlsext_host_name(ssl.native_handle(), u.host.c_str())) {
            co_return make_error("cannot set TLS server name");
        }
        // Without this a valid certificate for some other host would be accepted too.
        ssl.set_verify_callback(asio::ssl::host_name_verification(u.host));
        auto [hec] = co_await ssl.async_handshake(asio::ssl::stream_base::client, use_tuple);
        if (hec) co_return make_error(hec.message());
    }

    // From here the WebSocket layer keeps its own time-outs (none while idle).
    tcp_layer.expires_never();
    ws->set_option(websocket::stream_base::timeout::suggested(beast::role_type::client));
    // A message above 16 MiB makes the read fail, which ends receive_frames and leads to a
    // reconnect.
    ws->read_message_max(16 * 1024 * 1024);
    auto [wec] = co_await ws->async_handshake(u.host_header, u.target, use_tuple);
    if (wec) co_return make_error(wec.message());
    co_return std::move(conn);
}

// async_close sends the frame and then waits for the relay's own, so the race with the timer
// limits how long a silent relay can hold things up. The caller must hold the write lock, as both
// callers do.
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

// Reconnect after the disconnect line, reconnect without it (a failed subscribe), or end.
enum class Outcome { Reconnect, ReconnectQuiet, End };

// Shared by the receive loop and its parent, both on the connection's strand.
struct ReceiveEnd {
    // The default covers an end by a read error, where the receive loop returns without setting
    // it.
    Outcome outcome = Outcome::Reconnect;
    bool dispatching = false;  // a record is on its way into a channel
    bool stop = false;         // the parent saw the shutdown signal
};

// The receive loop proper: reads, decodes and dispatches frame after frame. It runs as a task of
// its own on the connection's strand so that the shutdown signal can be watched beside it without
// ever cancelling a read half-way; while it waits on a full channel it reads nothing, which is
// the back-pressure that reaches the relay.
template <class Ws>
asio::awaitable<void> receive_frames(Ws& ws, FeedSenders& senders, rt::AsyncMutex<bool>& writes,
                                     ReceiveEnd& end) {
    beast::flat_buffer buf;
    std::uint64_t last_seq = 0;
    // Messages already buffered are taken one after another within one turn of the runtime.
    const rt::BatchingExecutor batched(co_await asio::this_coro::executor);
    for (;;) {
        // data and text below are views into buf, so they are valid only until the next lap.
        buf.clear();
        auto [ec, n] = co_await ws.async_read(buf, asio::bind_executor(batched, use_tuple));
        (void)n;
        if (ec) {
            // A Close frame from the relay and the end of the stream are ordinary ends, and an
            // aborted read is our own stop.
            if (ec != websocket::error::closed && ec != asio::error::eof &&
                ec != beast::http::error::end_of_stream && ec != asio::error::operation_aborted &&
                ec != asio::ssl::error::stream_truncated) {
                ws_log().error("L2 WS error: {}", ec.message());
            }
            co_return;
        }
        const auto data = buf.cdata();
        if (ws.got_text()) {
            const std::string_view text(static_cast<const char*>(data.data()), data.size());
            switch (relay_text_kind(text)) {
                case RelayTextKind::KeepAlive: {
                    const std::string pong = control_json("pong");
                    // The parent may be sending a Close frame at this moment, and Beast allows
                    // only one write or close at a time. The lock is released at the end of this
                    // case.
                    auto guard = co_await writes.lock();
                    ws.text(true);
                    co_await ws.async_write(asio::buffer(pong), use_tuple);
                    break;
                }
                case RelayTextKind::Status:
                    ws_log().debug("L2 WS status message: {}", text);
                    break;
                case RelayTextKind::Other:
                    ws_log().debug("L2 WS unknown text message: {}", text);
                    break;
                case RelayTextKind::NotJson:
                    break;
            }
            continue;
        }
        auto env = decode_envelope({static_cast<const std::uint8_t*>(data.data()), data.size()});
        if (!env) {
            ws_log().debug("Failed to decode msgpack L2 message: {}", env.error().text);
            continue;
        }
        track_sequence(env->seq, last_seq, FeedTransport::WebSocket);
        // Set before the loop can suspend with a record in hand. The parent reads it on shutdown
        // and, when it is set, waits for this loop before it closes the socket.
        end.dispatching = true;
        // Row changes are nearly all the traffic: while the depth channel has room they go in
        // without a suspension; a full channel falls back to the awaited send.
        bool stop = false;
        if (auto* d = std::get_if<msg::Depth>(&env->message)) {
            DepthUpdate u{d->position,
                          book_side_from_text(d->side),
                          depth_operation_from_code(d->operation),
                          d->price,
                          d->size,
                          std::move(d->exchange)};
            // try_send_keep must leave u intact when the channel is full, because the Full case
            // sends the same record again.
            switch (senders.depth.try_send_keep(u)) {
                case rt::Sender<DepthUpdate>::TrySend::Sent:
                    break;
                case rt::Sender<DepthUpdate>::TrySend::Closed:
                    stop = true;
                    break;
                case rt::Sender<DepthUpdate>::TrySend::Full: {
                    const bool sent = co_await senders.depth.send(std::move(u));
                    stop = !sent;
                    break;
                }
            }
        } else {
            stop = co_await dispatch_l2_message(std::move(env->message), senders);
        }
        end.dispatching = false;
        // A shutdown that came while records were on their way ends the loop only now: sends are
        // finished, never cut short.
        if (end.stop) co_return;
        if (stop) {
            ws_log().debug("Receiver dropped, closing WS");
            auto guard = co_await writes.lock();
            co_await send_close(ws);
            // End tells the parent that the Close frame has been dealt with and that no reconnect
            // is wanted.
            end.outcome = Outcome::End;
            co_return;
        }
    }
}

template <class Ws>
asio::awaitable<Outcome> stream_connection(Ws& ws, const std::string& symbol,
                                           rt::WatchReceiver<bool>& shutdown, FeedSenders& senders,
                                           bool luld_enabled) {
    auto ex = co_await asio::this_coro::executor;

    ws.text(true);
    const std::string subscribe_text = control_json("subscribe", {{"symbol", symbol}});
    auto [sec, sn] = co_await ws.async_write(asio::buffer(subscribe_text), use_tuple);
    (void)sn;
    if (sec) {
        ws_log().warn("L2 WS subscribe send failed: {}", sec.message());
        co_return Outcome::ReconnectQuiet;
    }
    if (luld_enabled) {
        const std::string luld_text = control_json("subscribe_luld", {{"symbol", symbol}});
        auto [lec, ln] = co_await ws.async_write(asio::buffer(luld_text), use_tuple);
        (void)ln;
        // Only logged: the main feed goes on without LULD, and a broken socket is found by the
        // first read.
        if (lec) ws_log().warn("L2 WS LULD subscribe send failed: {}", lec.message());
    }
    ws_log().info("L2 WS connected, subscribed to {}{}", symbol,
                  luld_enabled ? " (with LULD)" : "");

    paced_layer(ws).set_pacing(kReadPace);
    // Pong answers, Close frames: one writer at a time on the socket.
    rt::AsyncMutex<bool> writes(ex);
    // writes and end live in this frame and the receive task holds references to them, so the
    // paths below must join the task before this coroutine returns.
    ReceiveEnd end;
    auto receiver =
        rt::TaskHandle::spawn(ex, receive_frames(ws, senders, writes, end), "ws receive");

    Outcome outcome = Outcome::Reconnect;
    std::exception_ptr failure;
    try {
        for (;;) {
            // A change that does not mean shutdown sends the loop round again, so ending this wait
            // must leave the receive task itself running. The handle is a parameter so that it
            // lives in the waiting coroutine's own frame.
            auto r = co_await rt::race(rt::Bias::None, shutdown.changed(),
                                       [](rt::TaskHandle t) -> asio::awaitable<bool> {
                                           co_await t.join();
                                           co_return true;
                                       }(receiver));
            const auto& signal = std::get<0>(r.values);
            if (signal && (!*signal || shutdown.borrow())) {
                ws_log().info("L2 WS task: shutdown signal for {}, closing", symbol);
                end.stop = true;
                // A record in hand is delivered first; the loop then sees stop and returns by
                // itself. If it is only waiting in a read, there is nothing to finish and the
                // Close frame can go out beside it.
                if (end.dispatching) co_await receiver.join();
                // Skipped only when the receive loop has already sent its own Close frame and
                // finished.
                if (!receiver.is_finished() || end.outcome != Outcome::End) {
                    auto guard = co_await writes.lock();
                    co_await send_close(ws);
                }
                outcome = Outcome::End;
                break;
            }
            if (receiver.is_finished()) {
                outcome = end.outcome;
                break;
            }
        }
    } catch (...) {
        // co_await is not allowed inside a catch handler, so the exception is kept here and
        // rethrown after the receive task has ended.
        failure = std::current_exception();  // this task was cancelled: still end the child first
    }
    // Whatever the receive loop still waits on (a read, a full channel) ends with the socket.
    beast::error_code ignored;
    beast::get_lowest_layer(ws).socket().close(ignored);
    co_await receiver.abort_and_join();
    if (failure) std::rethrow_exception(failure);
    co_return outcome;
}

template <class Conn>
asio::awaitable<Outcome> connect_once(const WsUrl& u, const std::string& url,
                                      const std::string& symbol, rt::WatchReceiver<bool>& shutdown,
                                      FeedSenders& senders, bool luld_enabled) {
    auto opened = co_await rt::race(rt::Bias::None, shutdown.changed(), open_socket<Conn>(u));
    auto& socket = std::get<1>(opened.values);
    // A change of the signal that arrived with the opened socket counts as coming first.
    if (opened.winner == 0 || std::get<0>(opened.values)) {
        ws_log().info("L2 WS task: shutdown during connect for {}", symbol);
        co_return Outcome::End;
    }
    if (!socket->ok()) {
        ws_log().warn("L2 WS connect failed ({}): {}", strip_query(url), socket->error().text);
        co_return Outcome::Reconnect;
    }
    // The connection object stays owned by opened in this frame, so ws remains valid until
    // stream_connection is done.
    co_return co_await stream_connection(socket->value()->ws, symbol, shutdown, senders,
                                         luld_enabled);
}

// True means the delay has run out; false means the signal changed first, or together with it, and
// the caller ends.
asio::awaitable<bool> reconnect_wait(rt::WatchReceiver<bool>& shutdown) {
    auto ex = co_await asio::this_coro::executor;
    auto sleep = [ex]() -> asio::awaitable<bool> {
        asio::steady_timer t(ex, RELAY_RECONNECT_DELAY_WS);
        co_await t.async_wait(asio::use_awaitable);
        co_return true;
    };
    auto r = co_await rt::race(rt::Bias::None, shutdown.changed(), sleep());
    co_return !std::get<0>(r.values);
}

}  // namespace

asio::awaitable<void> subscribe(std::string symbol, std::string url,
                                rt::WatchReceiver<bool> shutdown, FeedSenders senders,
                                bool luld_enabled) {
    try {
        for (;;) {
            if (shutdown.borrow()) {
                ws_log().info("L2 WS task: shutdown before connect for {}", symbol);
                co_return;
            }
            // A URL that cannot be parsed is treated like a failed connect: it is logged and tried
            // again after the wait.
            auto parsed = parse_ws_url(url);
            Outcome outcome = Outcome::Reconnect;
            if (!parsed) {
                ws_log().warn("L2 WS connect failed ({}): {}", strip_query(url),
                              parsed.error().text);
            } else if (parsed->tls) {
                outcome = co_await connect_once<TlsConn>(*parsed, url, symbol, shutdown, senders,
                                                         luld_enabled);
            } else {
                outcome = co_await connect_once<PlainConn>(*parsed, url, symbol, shutdown, senders,
                                                           luld_enabled);
            }
            // End stands for shutdown or a main consumer that has gone. Both reconnect outcomes go
            // through the wait below; ReconnectQuiet only leaves out the log line.
            if (outcome == Outcome::End) co_return;
            if (outcome == Outcome::Reconnect) {
                ws_log().info("L2 WS disconnected for {}, reconnecting in 5s...", symbol);
            }
            const bool again = co_await reconnect_wait(shutdown);
            if (!again) co_return;
        }
    } catch (const std::exception& e) {
        // Only cancellation of the task itself gets here.
        ws_log().debug("L2 WS task for {} ended: {}", symbol, e.what());
    }
}

}  // namespace ws_client
}  // namespace quorvane
