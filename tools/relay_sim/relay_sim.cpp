/*
 * Plays a generated market to clients that connect over WebSocket, plain or TLS, and over QUIC
 * when a QUIC port is configured. start() opens the listeners and spawns an accept loop for each;
 * an accepted connection becomes its own task, which checks the request or auth line, waits for a
 * subscribe and then sends numbered messages at the configured pace, mixed with the configured
 * disturbances. A second task per session reads what the client sends and passes it to the sender
 * through shared flags. The tasks hold a shared_ptr to one Impl, which carries the configuration,
 * the counters and the task list that stop() aborts and waits for.
 */
#include "relay_sim.hpp"

#include "quorvane/devkit/envelope_encoder.hpp"
#include "quorvane/devkit/market.hpp"
#include "quorvane/log.hpp"
#include "quorvane/quic.hpp"
#include "quorvane/quic_client.hpp"
#include "quorvane/rt/race.hpp"
#include "quorvane/rt/task.hpp"
#include "quorvane/rt/watch.hpp"

#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
// Boost.URL ships no compiled library in this Boost release; this TU builds it.
#include <boost/url/parse.hpp>
#include <boost/url/src.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstring>
#include <mutex>

namespace quorvane::relay_sim {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// With this token an operation returns its error code as the first element of a tuple instead of
// throwing, so the callers below test ec and end a session quietly on a network error.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kPath = "/api/ws/l2";
// Named, not literals at the call: GCC 12 cannot put a literal temporary into a coroutine frame.
const std::string kPingText = R"({"type":"Ping","ts":1})";
const std::string kNoticeText = R"({"type":"Notice","text":"maintenance at 20:00"})";
const std::string kStatusText = R"({"type":"Status","message":"feed healthy"})";
// Sent as a binary message or a datagram when bad_frame_every falls due. It takes no sequence
// number and is not counted as a data message.
const std::vector<std::uint8_t> kGarbage = {0xc1, 0x00, 0x01};

// The static reference keeps the logger lookup to the first call.
spdlog::logger& sim_log() {
    static spdlog::logger& l = log::target("quorvane::relay_sim");
    return l;
}

// The timer's error code is dropped, so a wait that ends early looks like one that ran out;
// callers loop and read the clock again.
asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(use_tuple);
}

}  // namespace

// State shared by the accept loops and the sessions. Each of those coroutines takes
// shared_from_this() into its frame, so an Impl can outlive the RelaySim that started it until the
// last of them has unwound.
struct RelaySim::Impl : std::enable_shared_from_this<Impl> {
    rt::Executor ex;
    Config cfg;
    Stats stats;
    tcp::acceptor acceptor;
    std::optional<asio::ssl::context> tls;
    // Guards tasks and stopped, which track() touches from the accept loops and stop() from the
    // caller's thread.
    std::mutex mutex;
    std::vector<rt::TaskHandle> tasks;
    bool stopped = false;

    std::optional<quic::Server> quic_server;

    Impl(rt::Executor e, Config c) : ex(e), cfg(std::move(c)), acceptor(asio::make_strand(e)) {}

    asio::awaitable<void> quic_accept_loop();
    asio::awaitable<void> serve_quic(quic::Connection conn, std::uint64_t index);

    // The stopped check and the push happen under one lock, the same one stop() holds while it
    // sets the flag and takes the list. A task is therefore either in the list stop() aborts or
    // aborted right here; without the check, a connection accepted during shutdown would run on
    // unseen.
    void track(rt::TaskHandle t) {
        std::lock_guard lock(mutex);
        if (stopped) {
            t.abort();
            return;
        }
        // Finished sessions are forgotten as new ones arrive.
        std::erase_if(tasks, [](const rt::TaskHandle& h) { return h.is_finished(); });
        tasks.push_back(std::move(t));
    }

    asio::awaitable<void> accept_loop();
    template <class Ws>
    asio::awaitable<void> serve(Ws& ws, std::uint64_t index);
};

namespace {

// Thrown to leave a session early through its one way out.
struct ClientGone {};

// Link between the reader and the sender of one WebSocket session. The reader stores the symbol
// before it sends true on subscribed, so the sender finds it filled in once it wakes. The flags
// after it are polled by the send loop between writes.
struct Session {
    explicit Session(rt::WatchSender<bool> s) : subscribed(std::move(s)) {}
    std::string symbol;
    rt::WatchSender<bool> subscribed;
    std::atomic<bool> want_luld{false};
    std::atomic<bool> client_gone{false};
    std::atomic<bool> closing{false};  // the client's Close frame arrived
};

// Runs beside serve() for the life of one connection and turns client messages into counters and
// Session flags. It ends when a read fails, which is also how serve() makes it end: by closing the
// socket. ws is a plain reference, so serve() must join this task before its caller destroys the
// stream.
template <class Ws>
asio::awaitable<void> read_client(Ws& ws, Stats& stats, std::shared_ptr<Session> shared) {
    Session& session = *shared;
    beast::flat_buffer buf;
    for (;;) {
        buf.clear();
        auto [ec, n] = co_await ws.async_read(buf, use_tuple);
        (void)n;
        if (ec) {
            if (ec == websocket::error::closed) {
                ++stats.close_frames;
                sim_log().info("client sent a Close frame");
            }
            session.client_gone = true;
            // Sends the current value again just to wake serve(), which may still be waiting in
            // changed() for a subscription. client_gone has to be set first, or serve() would
            // wake, see nothing new and go back to waiting.
            session.subscribed.send(session.subscribed.borrow());
            co_return;
        }
        if (!ws.got_text()) continue;
        const auto text = beast::buffers_to_string(buf.data());
        // With exceptions switched off, malformed JSON yields a discarded value that is not an
        // object. The action then stays empty and the message is counted under unknown_controls,
        // as is a subscribe without a string symbol.
        auto j = nlohmann::json::parse(text, nullptr, false);
        const auto action = j.is_object() && j.contains("action") && j["action"].is_string()
                                ? j["action"].get<std::string>()
                                : "";
        if (action == "subscribe" && j.contains("symbol") && j["symbol"].is_string()) {
            ++stats.subscribes;
            session.symbol = j["symbol"].get<std::string>();
            sim_log().info("subscribe {}", session.symbol);
            session.subscribed.send(true);
        } else if (action == "subscribe_luld") {
            ++stats.luld_subscribes;
            session.want_luld = true;
        } else if (action == "pong" && text == R"({"action":"pong"})") {
            ++stats.pongs_received;
        } else {
            ++stats.unknown_controls;
            sim_log().warn("unexpected control message: {}", text.substr(0, 200));
        }
    }
}

// Limits for one batched socket write. The byte limit is tested before a frame is added, so a
// batch can exceed it by the last frame.
constexpr std::uint64_t kBatchMessages = 256;
constexpr std::size_t kBatchBytes = 64 * 1024;

// An unmasked, final binary frame (server to client) around one envelope.
void append_frame(std::vector<std::uint8_t>& out, const std::vector<std::uint8_t>& payload) {
    const std::uint64_t n = payload.size();
    std::uint8_t head[10];
    std::size_t h = 0;
    head[h++] = 0x82;
    // The length takes one of three forms. Up to 125 it sits in the second byte; up to 65535 that
    // byte is 126 and two big-endian bytes follow; above that it is 127 and eight follow. A
    // payload of 300 bytes gets the header 0x82, 126, 0x01, 0x2c. The header never needs more than
    // the 10 bytes of head.
    if (n < 126) {
        head[h++] = static_cast<std::uint8_t>(n);
    } else if (n < 65536) {
        head[h++] = 126;
        head[h++] = static_cast<std::uint8_t>(n >> 8);
        head[h++] = static_cast<std::uint8_t>(n);
    } else {
        head[h++] = 127;
        for (int i = 7; i >= 0; --i) head[h++] = static_cast<std::uint8_t>(n >> (8 * i));
    }
    const std::size_t at = out.size();
    out.resize(at + h + n);
    std::memcpy(out.data() + at, head, h);
    if (n) std::memcpy(out.data() + at + h, payload.data(), n);
}

// The text or binary setting stays on the stream between writes, so both write helpers set it each
// time. The buffer points into the caller's object, which must stay alive until the write has
// completed. False means the write failed, and the send loop stops on it.
template <class Ws>
asio::awaitable<bool> write_text(Ws& ws, const std::string& text) {
    ws.text(true);
    auto [ec, n] = co_await ws.async_write(asio::buffer(text), use_tuple);
    (void)n;
    co_return !ec;
}

template <class Ws>
asio::awaitable<bool> write_binary(Ws& ws, const std::vector<std::uint8_t>& bytes) {
    ws.binary(true);
    auto [ec, n] = co_await ws.async_write(asio::buffer(bytes), use_tuple);
    (void)n;
    co_return !ec;
}

// Accepts only the relay path, and the API key when one is required.
std::optional<http::status> check_request(const http::request<http::string_body>& req,
                                          const Config& cfg) {
    // The order decides which status a client sees: 400 when the request is no upgrade, then 404
    // for a wrong path, then 401 for a missing or different key. An empty result means the request
    // may go on to the handshake.
    if (!websocket::is_upgrade(req)) return http::status::bad_request;
    auto url = boost::urls::parse_origin_form(req.target());
    if (!url || url->path() != kPath) return http::status::not_found;
    if (cfg.api_key) {
        auto it = url->params().find("api_key");
        if (it == url->params().end() || (*it).value != *cfg.api_key)
            return http::status::unauthorized;
    }
    return std::nullopt;
}

}  // namespace

// Accepts until async_accept reports an error, as it does once stop() has closed the acceptor. The
// counter it takes index from is shared with the QUIC loop, so the two transports draw from one
// numbering.
asio::awaitable<void> RelaySim::Impl::accept_loop() {
    auto self = shared_from_this();
    for (;;) {
        // Each socket gets a strand of its own. The session and its reader both run there, so they
        // do not run at the same moment even when the runtime has several threads.
        auto [ec, socket] = co_await acceptor.async_accept(asio::make_strand(ex), use_tuple);
        if (ec) co_return;
        const std::uint64_t index = stats.connections++;
        socket.set_option(tcp::no_delay(true));
        // The lambda captures nothing and takes what it needs as parameters, because parameters
        // are moved into the coroutine frame, while captures would stay in the lambda object,
        // which is gone after this loop iteration.
        auto session = [](std::shared_ptr<Impl> self, tcp::socket socket,
                          std::uint64_t index) -> asio::awaitable<void> {
            if (self->tls) {
                websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws(std::move(socket),
                                                                           *self->tls);
                auto [hec] = co_await ws.next_layer().async_handshake(
                    asio::ssl::stream_base::server, use_tuple);
                if (hec) {
                    sim_log().info("TLS handshake failed: {}", hec.message());
                    co_return;
                }
                co_await self->serve(ws, index);
            } else {
                websocket::stream<beast::tcp_stream> ws(std::move(socket));
                co_await self->serve(ws, index);
            }
        };
        track(rt::TaskHandle::spawn(socket.get_executor(), session(self, std::move(socket), index),
                                    "relay session"));
    }
}

// One WebSocket session from HTTP request to closed socket. The upgrade request is read by hand so
// that a refusal can carry its own status; the same request then goes to async_accept. Once the
// reader is spawned, all paths lead through the socket shutdown and the join at the end, since the
// reader uses ws and the Session.
template <class Ws>
asio::awaitable<void> RelaySim::Impl::serve(Ws& ws, std::uint64_t index) {
    auto self = shared_from_this();
    beast::flat_buffer buf;
    http::request<http::string_body> req;
    auto [rec, rn] = co_await http::async_read(ws.next_layer(), buf, req, use_tuple);
    (void)rn;
    if (rec) co_return;
    if (auto refusal = check_request(req, cfg)) {
        ++stats.rejected;
        // The target is cut at the question mark, which keeps the api_key parameter out of the
        // log.
        sim_log().info("refused request for {}: {}",
                       std::string(req.target().substr(0, req.target().find('?'))),
                       static_cast<int>(*refusal));
        http::response<http::string_body> res{*refusal, req.version()};
        res.set(http::field::connection, "close");
        res.body() = "refused\n";
        res.prepare_payload();
        co_await http::async_write(ws.next_layer(), res, use_tuple);
        co_return;
    }
    auto ex = co_await asio::this_coro::executor;
    // Shared with the reader, and built without a structured binding: GCC 12 has lost the
    // sender moved out of one in this coroutine.
    auto sub = rt::watch<bool>(ex, false);
    rt::WatchReceiver<bool> sub_rx = std::move(sub.second);
    auto shared_session = std::make_shared<Session>(std::move(sub.first));
    Session& session = *shared_session;
    // Beast calls this from inside a read, so it fires while read_client() is waiting for data.
    // The closing flag stops the send loop before the reader sees the end of the stream. These are
    // pong frames of the protocol; the JSON pong is counted separately in read_client().
    ws.control_callback([this, &session](websocket::frame_type kind, beast::string_view) {
        if (kind == websocket::frame_type::pong) ++stats.pong_frames;
        if (kind == websocket::frame_type::close) session.closing = true;
    });
    auto [aec] = co_await ws.async_accept(req, use_tuple);
    if (aec) co_return;
    sim_log().info("connection {} open", index);

    auto reader = rt::TaskHandle::spawn(ex, read_client(ws, stats, shared_session), "relay reader");

    std::exception_ptr failure;
    try {
        // Waits for the subscription (or the client leaving).
        while (!sub_rx.borrow() && !session.client_gone) {
            const bool alive = co_await sub_rx.changed();
            if (!alive) break;
        }
        // Thrown rather than returned, so that the reader is still joined below.
        if (session.client_gone) throw ClientGone{};

        devkit::MarketGenerator market(session.symbol,
                                       devkit::MarketOptions{cfg.seed, 20, cfg.with_trades, false});
        // The stride moves each connection to its own range of numbers: with seq_stride 1000,
        // index 2 starts at 2001. With stride 0 each connection starts again at 1.
        std::uint64_t seq = 1 + index * cfg.seq_stride;
        std::size_t scripted = 0;
        std::uint64_t sent = 0;
        // The envelope of message number `number` (1-based), with its sequence number.
        auto encode_next = [&](L2Message m, std::uint64_t number) {
            std::uint64_t this_seq = seq;
            // Scripted numbers come first, one per message, and counting resumes from the last of
            // them. A script of 5, 5, 3 gives 5, 5, 3, 4, 5.
            if (scripted < cfg.seq_script.size()) this_seq = cfg.seq_script[scripted++];
            seq = this_seq + 1;
            // Opens a gap after the message, not before it. With skip_seq_every 5 and a start at
            // 1, message 5 carries 5 and message 6 carries 8, so 6 and 7 are missing.
            if (cfg.skip_seq_every && number % cfg.skip_seq_every == 0) seq += 2;
            return devkit::encode_envelope(L2Envelope{this_seq, std::move(m)});
        };
        // Tells whether an extra frame must go out ahead of this message. Such a message has to
        // leave the batch path, which writes nothing but data frames.
        auto special = [&](std::uint64_t number) {
            auto every = [number](std::uint64_t n) { return n != 0 && number % n == 0; };
            return every(cfg.bad_frame_every) || every(cfg.unknown_text_every) ||
                   every(cfg.status_text_every);
        };
        // sent grows after a successful write and not before, so sent + 1 is the number of the
        // message in hand. The opening messages and the price band also pass through here and
        // count towards stall_after and close_after.
        auto send_message = [&](L2Message m) -> asio::awaitable<bool> {
            // Named first: GCC 12 double-destroys class temporaries inside co_await expressions.
            const auto bytes = encode_next(std::move(m), sent + 1);
            const bool ok = co_await write_binary(ws, bytes);
            if (ok) {
                ++sent;
                ++stats.data_messages;
            }
            co_return ok;
        };

        std::vector<L2Message> opening;
        if (cfg.send_snapshot) opening.emplace_back(market.snapshot());
        if (cfg.send_contract_info) opening.emplace_back(market.contract_info());
        if (cfg.depth_status) opening.emplace_back(market.depth_status(*cfg.depth_status));
        bool ok = true;
        for (auto& m : opening) {
            if (!ok) break;
            ok = co_await send_message(std::move(m));
        }

        using clock = std::chrono::steady_clock;
        // Taken after the opening messages, and first_data leaves them out of the count, so the
        // configured rate applies to what follows them.
        const auto start = clock::now();
        const auto ping_every = std::chrono::milliseconds(cfg.ping_interval_ms);
        auto next_ping = start + ping_every;
        bool luld_on = false;
        const std::uint64_t first_data = sent;
        std::vector<std::uint8_t> batch;
        // Each pass does one thing and starts over: ping, band, close, wait or send. Starting over
        // re-reads the clock and the flags the reader may have set during a co_await. Pings and
        // the band come before the stall test, so a stalled connection still gets both.
        while (ok && !session.client_gone && !session.closing) {
            const auto now = clock::now();
            if (cfg.ping_interval_ms && now >= next_ping) {
                ok = co_await write_text(ws, kPingText);
                ++stats.pings_sent;
                ws.binary(false);
                const websocket::ping_data empty_ping;
                auto [pec] = co_await ws.async_ping(empty_ping, use_tuple);
                ok = ok && !pec;
                // Counted from now and not from the missed deadline, so a long write delays later
                // pings instead of causing a burst of them.
                next_ping = now + ping_every;
                continue;
            }
            if (session.want_luld && !luld_on) {
                // Set before the write, so the band goes out once however often the client asks.
                luld_on = true;
                market.set_luld(true);
                L2Message band = market.luld_band();
                ok = co_await send_message(std::move(band));
                continue;
            }
            // A stall leaves the connection open and merely stops the data. When stall_after and
            // close_after are reached together, the close below wins, since it is tested before
            // the waiting.
            const bool stalled = cfg.stall_after && sent >= cfg.stall_after;
            if (cfg.close_after && sent >= cfg.close_after) {
                sim_log().info("closing connection {} after {} messages", index, sent);
                auto [cec] = co_await ws.async_close(websocket::close_code::normal, use_tuple);
                (void)cec;
                break;
            }
            clock::time_point due = now;
            if (cfg.rate > 0) {
                // The due time is computed from the start rather than from the previous message,
                // so small delays do not add up. At rate 50, with 100 messages sent since start,
                // the next is due 2 seconds after start. A rate of 0 leaves due at now, which
                // means no pacing.
                due = start +
                      std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(
                          static_cast<double>(sent - first_data) / cfg.rate));
            }
            if (stalled || due > now) {
                // While stalled, the loop looks again after 50 ms at the latest, to notice a
                // client that left; a ping due sooner shortens either wait.
                auto wake = stalled ? now + std::chrono::milliseconds(50) : due;
                if (cfg.ping_interval_ms) wake = std::min(wake, next_ping);
                co_await sleep_for(wake - now);
                continue;
            }
            const std::uint64_t n = sent + 1;
            if (cfg.batch_writes && !special(n)) {
                // Plain data messages go out as ready-made frames, many per socket write, so that
                // the simulator is not what limits a throughput test. Everything else goes through
                // the WebSocket layer one frame at a time.
                std::uint64_t room = kBatchMessages;
                if (cfg.rate > 0) {
                    const auto elapsed = std::chrono::duration<double>(now - start).count();
                    // How many messages should be out by now, counting the one due at time zero.
                    // At rate 1000, with 0.25 seconds elapsed and 240 sent, the total is 251 and
                    // the batch may hold 11. The clamp keeps it at 1 or more, so a pass makes
                    // progress.
                    const auto due_total = static_cast<std::uint64_t>(elapsed * cfg.rate) + 1;
                    room = std::clamp<std::uint64_t>(due_total - (sent - first_data), 1,
                                                     kBatchMessages);
                }
                // Neither subtraction can wrap: a session that has reached one of these limits has
                // already left this pass above. Capping the room makes the batch stop exactly at
                // the limit.
                if (cfg.stall_after) room = std::min(room, cfg.stall_after - sent);
                if (cfg.close_after) room = std::min(room, cfg.close_after - sent);
                batch.clear();
                std::uint64_t count = 0;
                // Message n was tested before entering, so the special test starts with the
                // second. The batch ends just before a message that needs an extra frame, and the
                // next pass sends that one singly.
                while (count < room && batch.size() < kBatchBytes &&
                       (count == 0 || !special(n + count))) {
                    append_frame(batch, encode_next(market.next(), n + count));
                    ++count;
                }
                // Writes below the WebSocket layer, because append_frame() has already built the
                // headers. Sending through ws would frame the bytes a second time.
                auto [wec, wn] =
                    co_await asio::async_write(ws.next_layer(), asio::buffer(batch), use_tuple);
                (void)wn;
                ok = !wec;
                if (ok) {
                    sent += count;
                    stats.data_messages += count;
                }
                continue;
            }
            // The extra frames precede data message n, and control then falls through to send it.
            // That raises sent, so the same n does not trigger them twice.
            if (cfg.bad_frame_every && n % cfg.bad_frame_every == 0) {
                ok = co_await write_binary(ws, kGarbage);
                if (!ok) break;
            }
            if (cfg.unknown_text_every && n % cfg.unknown_text_every == 0) {
                ok = co_await write_text(ws, kNoticeText);
                if (!ok) break;
            }
            if (cfg.status_text_every && n % cfg.status_text_every == 0) {
                ok = co_await write_text(ws, kStatusText);
                if (!ok) break;
            }
            L2Message next = market.next();
            ok = co_await send_message(std::move(next));
        }
    } catch (...) {
        // co_await is not allowed inside a handler, so the exception is kept here and the reader
        // is joined after the block.
        failure = std::current_exception();  // stopped: the reader still ends before we unwind
    }
    // A client that sent Close gets Beast's answer and teardown before the socket goes.
    if (!session.closing) {
        beast::error_code ignored;
        beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
        beast::get_lowest_layer(ws).socket().close(ignored);
    }
    // The read ends by itself on the closed socket (or with the client's Close).
    co_await reader.join_to_end();
    sim_log().info("connection {} closed", index);
    // A client that left early is a normal end. Other exceptions go on to the task that runs this
    // session.
    if (failure) {
        try {
            std::rethrow_exception(failure);
        } catch (const ClientGone&) {
            co_return;
        }
    }
}

// Counterpart of accept_loop() for QUIC; an empty result from accept() ends it. quic_server must
// be set before this is spawned, as start() does.
asio::awaitable<void> RelaySim::Impl::quic_accept_loop() {
    auto self = shared_from_this();
    for (;;) {
        auto conn = co_await quic_server->accept();
        if (!conn) co_return;
        const std::uint64_t index = stats.connections++;
        track(rt::TaskHandle::spawn(quic_server->executor(), serve_quic(std::move(*conn), index),
                                    "relay quic session"));
    }
}

namespace {

asio::awaitable<bool> send_line(quic::Stream& s, const std::string& text) {
    const std::string line = text + "\n";
    const std::vector<std::uint8_t> bytes(line.begin(), line.end());
    auto r = co_await s.write(bytes);
    co_return r.ok();
}

// Each message gets a stream of its own, and finish() marks its end for the client. A failure at
// any of the three steps returns false, which ends the session's send loop.
asio::awaitable<bool> send_on_stream(quic::Connection& conn,
                                     const std::vector<std::uint8_t>& framed) {
    auto s = co_await conn.open_uni_stream();
    if (!s) co_return false;
    auto w = co_await s->write(framed);
    co_return w.ok() && s->finish().ok();
}

}  // namespace

// One QUIC session. The client opens a bidirectional stream and sends an auth line, gets a status
// line back, then sends a subscribe line; a missing line or a wrong action ends the session before
// any market data. Data then leaves as datagrams, or as one stream per message with
// quic_streams_only.
asio::awaitable<void> RelaySim::Impl::serve_quic(quic::Connection conn, std::uint64_t index) {
    auto self = shared_from_this();
    sim_log().info("QUIC connection {} from {}", index, conn.remote_address());
    auto control = co_await conn.accept_bidi_stream();
    if (!control) co_return;
    auto auth = co_await quic_client::read_line(*control);
    if (!auth) co_return;
    auto j = nlohmann::json::parse(*auth, nullptr, false);
    const bool key_ok = j.is_object() && j.value("action", "") == "auth" &&
                        (!cfg.api_key || j.value("api_key", "") == *cfg.api_key);
    // quic_refuse_auth turns away even a client with the right key, so the refusal path can be
    // exercised.
    if (!key_ok || cfg.quic_refuse_auth) {
        ++stats.rejected;
        co_await send_line(*control, R"({"error":"unauthorized"})");
        co_await sleep_for(std::chrono::milliseconds(200));  // let the refusal reach the client
        conn.close(1, "unauthorized");
        co_return;
    }
    co_await send_line(*control, R"({"status":"ok"})");
    auto sub = co_await quic_client::read_line(*control);
    if (!sub) co_return;
    auto sj = nlohmann::json::parse(*sub, nullptr, false);
    if (!sj.is_object() || sj.value("action", "") != "subscribe") co_return;
    ++stats.subscribes;
    const std::string symbol = sj.value("symbol", "");
    sim_log().info("QUIC subscribe {}", symbol);

    // Later control lines (subscribe_luld) arrive while the market plays.
    auto want_luld = std::make_shared<std::atomic<bool>>(false);
    auto stats_ptr = &stats;
    auto control_reader = rt::TaskHandle::spawn(
        co_await asio::this_coro::executor,
        [](quic::Stream control, std::shared_ptr<std::atomic<bool>> luld,
           Stats* st) -> asio::awaitable<void> {
            for (;;) {
                auto line = co_await quic_client::read_line(control);
                if (!line) co_return;
                // A plain substring search, so the line is not parsed and each line containing the
                // word is counted.
                if (line->find("subscribe_luld") != std::string::npos) {
                    ++st->luld_subscribes;
                    *luld = true;
                }
            }
        }(*control, want_luld, stats_ptr),
        "relay quic control");

    devkit::MarketGenerator market(symbol,
                                   devkit::MarketOptions{cfg.seed, 20, cfg.with_trades, false});
    std::uint64_t seq = 1 + index * cfg.seq_stride;
    std::size_t scripted = 0;
    std::uint64_t sent = 0;
    // Same numbering as encode_next in serve(). It reads sent itself, so sent must not be raised
    // until the message built here has gone out.
    auto next_bytes = [&](L2Message m) {
        std::uint64_t this_seq = seq;
        if (scripted < cfg.seq_script.size()) this_seq = cfg.seq_script[scripted++];
        seq = this_seq + 1;
        if (cfg.skip_seq_every && (sent + 1) % cfg.skip_seq_every == 0) seq += 2;
        return devkit::encode_envelope(L2Envelope{this_seq, std::move(m)});
    };
    bool ok = true;
    // These two raw streams bypass frame_for_stream() and go out ahead of the opening messages.
    // They take no sequence number and do not raise sent.
    if (cfg.quic_oversize_stream) {
        const std::vector<std::uint8_t> lie{0x00, 0x0f, 0x42, 0x41, 1, 2, 3};
        ok = co_await send_on_stream(conn, lie);
    }
    if (cfg.quic_cut_prefix) {
        const std::vector<std::uint8_t> cut{0x00, 0x00};
        // Not folded into `ok && co_await ...`: GCC 12 miscompiles co_await inside &&.
        if (ok) ok = co_await send_on_stream(conn, cut);
    }
    std::vector<L2Message> opening;
    if (cfg.send_snapshot) opening.emplace_back(market.snapshot());
    if (cfg.send_contract_info) opening.emplace_back(market.contract_info());
    if (cfg.depth_status) opening.emplace_back(market.depth_status(*cfg.depth_status));
    for (auto& m : opening) {
        if (!ok) break;
        const auto framed = devkit::frame_for_stream(next_bytes(std::move(m)));
        ok = co_await send_on_stream(conn, framed);
        if (ok) {
            ++sent;
            ++stats.data_messages;
        }
    }
    using clock = std::chrono::steady_clock;
    const auto start = clock::now();
    const std::uint64_t first = sent;
    bool luld_on = false;
    while (ok && !conn.closed()) {
        if (cfg.close_after && sent >= cfg.close_after) {
            sim_log().info("closing QUIC connection {} after {} messages", index, sent);
            conn.close(0, "relay closing");
            break;
        }
        // Two reasons to wait share this branch: a configured stall looks again after 50 ms, a
        // queue of more than 1024 datagrams after 1 ms. Without the second, an unpaced session
        // could queue faster than the connection drains. A closed connection ends the loop at the
        // next pass.
        if ((cfg.stall_after && sent >= cfg.stall_after) || conn.datagrams_queued() > 1024) {
            co_await sleep_for(
                std::chrono::milliseconds(cfg.stall_after && sent >= cfg.stall_after ? 50 : 1));
            continue;
        }
        if (cfg.rate > 0) {
            const auto due =
                start + std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(
                            static_cast<double>(sent - first) / cfg.rate));
            if (due > clock::now()) {
                co_await sleep_for(due - clock::now());
                continue;
            }
        }
        // Placed after the waits, so a pass that sleeps and starts over does not send it twice for
        // the same message. The result is ignored, and the real message still follows.
        if (cfg.bad_frame_every && (sent + 1) % cfg.bad_frame_every == 0) {
            (void)conn.send_datagram(kGarbage);
        }
        // The first pass that sees the request sends the band in place of a market message;
        // luld_on then returns later passes to market.next(). The conversion gives both arms the
        // same type.
        L2Message m = luld_on || !*want_luld ? market.next() : L2Message(market.luld_band());
        if (*want_luld && !luld_on) {
            luld_on = true;
            market.set_luld(true);
        }
        const auto bytes = next_bytes(std::move(m));
        if (cfg.quic_streams_only) {
            const auto framed = devkit::frame_for_stream(bytes);
            ok = co_await send_on_stream(conn, framed);
        } else {
            ok = conn.send_datagram(bytes).ok();
            // Queued datagrams leave together, packed into packets, once this task yields.
            if (conn.datagrams_queued() >= 64) {
                auto strand = co_await asio::this_coro::executor;
                co_await asio::post(strand, asio::use_awaitable);
            }
        }
        if (ok) {
            ++sent;
            ++stats.data_messages;
        }
    }
    // The control reader would otherwise wait for another line as long as the stream stays open.
    // Joining it makes sure it has stopped using the counters before this frame lets go of the
    // Impl.
    co_await control_reader.abort_and_join();
    sim_log().info("QUIC connection {} done", index);
}

RelaySim::RelaySim(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

RelaySim::~RelaySim() {
    stop();
}

// Configuration, certificate and socket errors come back as a Result with a message. On success
// the accept loops are already spawned, so clients can connect before the caller has the object in
// hand.
Result<std::unique_ptr<RelaySim>> RelaySim::start(rt::Executor ex, Config config) {
    auto impl = std::make_shared<Impl>(ex, std::move(config));
    // config has been moved from, so the settings are read from the copy inside Impl, which the
    // sessions use as well.
    auto& cfg = impl->cfg;
    if (cfg.tls_cert_pem || cfg.tls_key_pem) {
        if (!cfg.tls_cert_pem || !cfg.tls_key_pem)
            return make_error("TLS needs both a certificate and a key");
        impl->tls.emplace(asio::ssl::context::tls_server);
        boost::system::error_code ec;
        impl->tls->use_certificate_chain(asio::buffer(*cfg.tls_cert_pem), ec);
        if (!ec)
            impl->tls->use_private_key(asio::buffer(*cfg.tls_key_pem), asio::ssl::context::pem, ec);
        if (ec) return make_error("Failed to load TLS certificate: " + ec.message());
    }
    boost::system::error_code ec;
    auto address = asio::ip::make_address(cfg.bind_address, ec);
    if (ec) return make_error("Invalid bind address: " + ec.message());
    tcp::endpoint ep(address, cfg.ws_port);
    impl->acceptor.open(ep.protocol(), ec);
    // Each step runs only if the ones before it succeeded, so ec still holds the first failure
    // when it is reported.
    if (!ec) impl->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) impl->acceptor.bind(ep, ec);
    if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return make_error("Failed to listen on " + cfg.bind_address + ": " + ec.message());
    impl->track(
        rt::TaskHandle::spawn(impl->acceptor.get_executor(), impl->accept_loop(), "relay accept"));
    if (cfg.quic_port) {
        if (!cfg.tls_cert_pem)
            return make_error("QUIC needs a certificate (--tls-cert or --self-signed)");
        auto server = quic::Server::start(ex, quic::ServerOptions{{"marlowick-l2"},
                                                                  *cfg.tls_cert_pem,
                                                                  *cfg.tls_key_pem,
                                                                  cfg.bind_address,
                                                                  *cfg.quic_port});
        if (!server) return make_error(server.error().text);
        // Stored before the accept loop is spawned, because that loop dereferences the optional.
        impl->quic_server = *server;
        impl->track(rt::TaskHandle::spawn(impl->quic_server->executor(), impl->quic_accept_loop(),
                                          "relay quic accept"));
        sim_log().info("QUIC on quic://127.0.0.1:{}", impl->quic_server->port());
    }
    std::unique_ptr<RelaySim> sim(new RelaySim(impl));
    sim_log().info("listening on {}", sim->ws_url());
    return sim;
}

// Asks the socket instead of the configuration, so a configured port of 0 gives the one the system
// picked. Once the acceptor is closed the error is dropped and the result is 0.
std::uint16_t RelaySim::ws_port() const {
    boost::system::error_code ec;
    return impl_->acceptor.local_endpoint(ec).port();
}

std::string RelaySim::ws_url() const {
    return std::string(impl_->tls ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(ws_port()) +
           std::string(kPath);
}

// Returns 0 when QUIC was not configured.
std::uint16_t RelaySim::quic_port() const {
    return impl_->quic_server ? impl_->quic_server->port() : 0;
}

std::string RelaySim::quic_url() const {
    return "quic://127.0.0.1:" + std::to_string(quic_port());
}

// A reference to the live counters, which keep changing while sessions run.
const Stats& RelaySim::stats() const {
    return impl_->stats;
}

// Can be called repeatedly, and the destructor calls it too: the stopped flag makes later calls
// return at once. The list is swapped out under the lock, and aborting and waiting happen after
// its release, so an accept loop inside track() is not held up.
void RelaySim::stop() {
    if (!impl_) return;
    std::vector<rt::TaskHandle> tasks;
    {
        std::lock_guard lock(impl_->mutex);
        if (impl_->stopped) return;
        impl_->stopped = true;
        tasks.swap(impl_->tasks);
    }
    for (auto& t : tasks) t.abort();
    if (impl_->quic_server) impl_->quic_server->stop();
    // The acceptor is used on its own strand, so the close is posted there rather than done on the
    // caller's thread. The captured pointer keeps the Impl alive until it has run.
    asio::post(impl_->acceptor.get_executor(), [impl = impl_] {
        boost::system::error_code ignored;
        impl->acceptor.close(ignored);
    });
    // The sessions unwind on the runtime's threads; a caller that tears the runtime down next
    // must not cut them off half-way (their frames would never be freed). Bounded; callers are
    // never on a runtime thread.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // The five seconds are one limit for all tasks together, not for each.
    for (auto& t : tasks) {
        while (!t.is_finished() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

}  // namespace quorvane::relay_sim
