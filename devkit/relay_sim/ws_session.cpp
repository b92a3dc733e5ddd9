// The simulator's WebSocket endpoint: the upgrade at the relay path (and the API key when one is
// required), control texts from the client, and the message plan played as binary frames.
#include "impl.hpp"
#include "message_plan.hpp"

#include "quorvane/rt/tokens.hpp"
#include "quorvane/rt/watch.hpp"

#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
// Boost.URL ships no compiled library in this Boost release; this file builds it.
#include <boost/url/parse.hpp>
#include <boost/url/src.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstring>

namespace quorvane::relay_sim {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;

namespace {

// Named, not literals at the call: GCC 12 cannot put a literal temporary into a coroutine frame.
const std::string kPingText = R"({"type":"Ping","ts":1})";
// Goes out ahead of the messages the plan picks with unknown_text_before(). It is a text frame, so
// it takes no sequence number.
const std::string kNoticeText = R"({"type":"Notice","text":"maintenance at 20:00"})";
const std::string kStatusText = R"({"type":"Status","message":"feed healthy"})";

}  // namespace

namespace {

// Thrown to leave a session early through its one way out.
struct ClientGone {};

// State between serve() and read_client() of one connection. symbol is a plain string without a
// lock: the reader writes it once, before it sends true on subscribed, and serve() reads it after
// seeing that true. Later subscribes leave it alone.
struct Session {
    explicit Session(rt::WatchSender<bool> s) : subscribed(std::move(s)) {}
    std::string symbol;
    rt::WatchSender<bool> subscribed;
    std::atomic<bool> want_luld{false};
    std::atomic<std::uint64_t> resubscribes{0};  // subscribes after the first
    // Set when the read loop ends, after a Close frame or after any other read error.
    std::atomic<bool> client_gone{false};
    std::atomic<bool> closing{false};  // the client's Close frame arrived
};

// Runs beside serve() and writes nothing to the socket itself: it turns client texts into counters
// and flags, which serve() looks at between its own writes. It ends at the first failed read.
template <class Ws>
asio::awaitable<void> read_client(Ws& ws, Stats& stats, std::shared_ptr<Session> shared) {
    Session& session = *shared;
    beast::flat_buffer buf;
    for (;;) {
        // async_read appends to the buffer, so without this each text would still have the earlier
        // ones in front of it.
        buf.clear();
        auto [ec, n] = co_await ws.async_read(buf, rt::use_tuple);
        (void)n;
        if (ec) {
            if (ec == websocket::error::closed) {
                ++stats.close_frames;
                sim_log().info("client sent a Close frame");
            }
            session.client_gone = true;
            // The value is sent again unchanged, just to wake serve() if it still waits for a
            // subscription. client_gone has to be set before that, as serve() tests it when it
            // wakes.
            session.subscribed.send(session.subscribed.borrow());
            co_return;
        }
        if (!ws.got_text()) continue;
        const auto text = beast::buffers_to_string(buf.data());
        // With exceptions off, broken JSON gives a discarded value. That is not an object, so
        // action stays empty and the text is counted as an unknown control.
        auto j = nlohmann::json::parse(text, nullptr, false);
        const auto action = j.is_object() && j.contains("action") && j["action"].is_string()
                                ? j["action"].get<std::string>()
                                : "";
        if (action == "subscribe" && j.contains("symbol") && j["symbol"].is_string()) {
            ++stats.subscribes;
            if (session.subscribed.borrow()) {
                // Asked again on the same connection: answered with the book as it stands.
                ++stats.resubscribes;
                // A count and not a flag, so that serve() can tell a new request from one it has
                // answered. The symbol in the repeated request is not looked at.
                ++session.resubscribes;
                sim_log().info("subscribe {} again", session.symbol);
                continue;
            }
            session.symbol = j["symbol"].get<std::string>();
            sim_log().info("subscribe {}", session.symbol);
            session.subscribed.send(true);
        } else if (action == "subscribe_luld") {
            ++stats.luld_subscribes;
            session.want_luld = true;
        } else if (action == "pong" && text == R"({"action":"pong"})") {
            // Reached when the text matches byte for byte. The same JSON with an extra space or
            // field counts as unknown, as does a subscribe without a string symbol.
            ++stats.pongs_received;
        } else {
            ++stats.unknown_controls;
            sim_log().warn("unexpected control message: {}", text.substr(0, 200));
        }
    }
}

// Limits of one socket write in batch mode. The size is tested before a frame is added, so a batch
// can pass 64 KiB by part of its last frame.
constexpr std::uint64_t kBatchMessages = 256;
constexpr std::size_t kBatchBytes = 64 * 1024;

// An unmasked, final binary frame (server to client) around one envelope.
void append_frame(std::vector<std::uint8_t>& out, const std::vector<std::uint8_t>& payload) {
    const std::uint64_t n = payload.size();
    // The longest header: two bytes and a 64-bit length.
    std::uint8_t head[10];
    std::size_t h = 0;
    head[h++] = 0x82;
    if (n < 126) {
        head[h++] = static_cast<std::uint8_t>(n);
    } else if (n < 65536) {
        // 126 announces a 16-bit length, high byte first. A payload of 300 bytes gets the header
        // 0x82, 126, 0x01, 0x2C, while one of 125 bytes needs just 0x82, 125.
        head[h++] = 126;
        head[h++] = static_cast<std::uint8_t>(n >> 8);
        head[h++] = static_cast<std::uint8_t>(n);
    } else {
        head[h++] = 127;
        for (int i = 7; i >= 0; --i) head[h++] = static_cast<std::uint8_t>(n >> (8 * i));
    }
    const std::size_t at = out.size();
    // Grows the buffer behind the frames already in it, so several calls build one run of frames
    // for a single write.
    out.resize(at + h + n);
    std::memcpy(out.data() + at, head, h);
    if (n) std::memcpy(out.data() + at + h, payload.data(), n);
}

// Text or binary is a lasting setting of the stream, so both write helpers set it before each
// write. A failed write comes back as false and does not throw.
template <class Ws>
asio::awaitable<bool> write_text(Ws& ws, const std::string& text) {
    ws.text(true);
    auto [ec, n] = co_await ws.async_write(asio::buffer(text), rt::use_tuple);
    (void)n;
    co_return !ec;
}

template <class Ws>
asio::awaitable<bool> write_binary(Ws& ws, const std::vector<std::uint8_t>& bytes) {
    ws.binary(true);
    auto [ec, n] = co_await ws.async_write(asio::buffer(bytes), rt::use_tuple);
    (void)n;
    co_return !ec;
}

// Accepts only the relay path, and the API key when one is required.
std::optional<http::status> check_request(const http::request<http::string_body>& req,
                                          const Config& cfg) {
    // The order decides the answer: no upgrade gives 400, a wrong or unparsable target 404, a
    // missing or wrong key 401. An empty result means the handshake may go on.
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

asio::awaitable<void> RelaySim::Impl::accept_loop() {
    auto self = shared_from_this();
    for (;;) {
        // Each connection gets its own strand: its reader and writer never run at the same moment,
        // while different connections can run in parallel.
        const auto strand = asio::make_strand(ex);
        auto [ec, socket] = co_await acceptor.async_accept(strand, rt::use_tuple);
        if (ec) co_return;
        // The old value of the counter is the index, so the first connection is number 0 if the
        // count starts at zero.
        const std::uint64_t index = stats.connections++;
        socket.set_option(tcp::no_delay(true));
        // The lambda captures nothing on purpose. Parameters are moved into the coroutine frame,
        // but captures would stay in the lambda object, which is gone after this pass of the loop
        // while the session still runs.
        auto session = [](std::shared_ptr<Impl> self, tcp::socket socket,
                          std::uint64_t index) -> asio::awaitable<void> {
            if (self->tls) {
                websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws(std::move(socket),
                                                                           *self->tls);
                auto [hec] = co_await ws.next_layer().async_handshake(
                    asio::ssl::stream_base::server, rt::use_tuple);
                if (hec) {
                    sim_log().info("TLS handshake failed: {}", hec.message());
                    co_return;
                }
                {
                    // Null when the client named no host, which is recorded as an empty string.
                    // The lock is needed because handshakes of several connections can finish on
                    // different strands at once.
                    const char* name = SSL_get_servername(ws.next_layer().native_handle(),
                                                          TLSEXT_NAMETYPE_host_name);
                    std::lock_guard lock(self->mutex);
                    self->server_names.emplace_back(name ? name : "");
                }
                co_await self->serve(ws, index);
            } else {
                websocket::stream<beast::tcp_stream> ws(std::move(socket));
                co_await self->serve(ws, index);
            }
        };
        tasks.spawn(socket.get_executor(), session(self, std::move(socket), index),
                    "relay session");
    }
}

// One connection from the HTTP request to the closed socket: check the request, accept the
// upgrade, start the reader, wait for a subscription, then play the recording or the plan. Once
// the reader runs, each way out must pass the join at the end.
template <class Ws>
asio::awaitable<void> RelaySim::Impl::serve(Ws& ws, std::uint64_t index) {
    auto self = shared_from_this();
    beast::flat_buffer buf;
    http::request<http::string_body> req;
    // The request is read here and not by the WebSocket layer, so that it can be refused with a
    // plain HTTP status. The accept below is handed the request already read.
    auto [rec, rn] = co_await http::async_read(ws.next_layer(), buf, req, rt::use_tuple);
    (void)rn;
    if (rec) co_return;
    if (auto refusal = check_request(req, cfg)) {
        ++stats.rejected;
        // The target is cut at the question mark, which keeps an API key in the query out of the
        // log.
        sim_log().info("refused request for {}: {}",
                       std::string(req.target().substr(0, req.target().find('?'))),
                       static_cast<int>(*refusal));
        http::response<http::string_body> res{*refusal, req.version()};
        res.set(http::field::connection, "close");
        res.body() = "refused\n";
        res.prepare_payload();
        co_await http::async_write(ws.next_layer(), res, rt::use_tuple);
        co_return;
    }
    auto ex = co_await asio::this_coro::executor;
    // Shared with the reader, and built without a structured binding: GCC 12 has lost the
    // sender moved out of one in this coroutine.
    auto sub = rt::watch<bool>(ex, false);
    rt::WatchReceiver<bool> sub_rx = std::move(sub.second);
    auto shared_session = std::make_shared<Session>(std::move(sub.first));
    Session& session = *shared_session;
    // Beast calls this from within a read, so it works while read_client() is reading. pong_frames
    // counts protocol pongs; the JSON pong texts have their own counter. The reference to session
    // holds because this frame owns a share of it until the reader has ended.
    ws.control_callback([this, &session](websocket::frame_type kind, beast::string_view) {
        if (kind == websocket::frame_type::pong) ++stats.pong_frames;
        if (kind == websocket::frame_type::close) session.closing = true;
    });
    auto [aec] = co_await ws.async_accept(req, rt::use_tuple);
    if (aec) co_return;
    sim_log().info("connection {} open", index);

    auto reader = rt::TaskHandle::spawn(ex, read_client(ws, stats, shared_session), "relay reader");

    // Kept for later because a catch block cannot co_await, and the reader has to be joined before
    // the exception goes on.
    std::exception_ptr failure;
    try {
        // Waits for the subscription (or the client leaving).
        while (!sub_rx.borrow() && !session.client_gone) {
            const bool alive = co_await sub_rx.changed();
            if (!alive) break;
        }
        if (session.client_gone) throw ClientGone{};

        if (cfg.replay) {
            // Entries of kind Text go out as text frames, all other kinds as binary ones. The text
            // is copied into a named string that lives until the write is done.
            const SendEntry send = [&ws](const recording::Entry& e) -> asio::awaitable<bool> {
                bool ok = false;
                if (e.kind == recording::EntryKind::Text) {
                    const std::string text(e.text());
                    ok = co_await write_text(ws, text);
                } else {
                    ok = co_await write_binary(ws, e.payload);
                }
                co_return ok;
            };
            const bool finished =
                co_await play_replay(*cfg.replay, session.symbol, send, stats, index);
            // Once the recording is over the connection stays open and quiet, as a relay would.
            while (finished && !session.client_gone && !session.closing)
                co_await sleep_for(std::chrono::milliseconds(50));
            // Leaves by the common exit, whether or not the recording was played to its end, and
            // so skips the plan below.
            throw ClientGone{};
        }

        MessagePlan plan(cfg, session.symbol, index);
        std::uint64_t sent = 0;
        // The number is sent + 1, and sent moves on after a successful write, so the numbers on
        // the wire have no gaps.
        auto send_message = [&](L2Message m) -> asio::awaitable<bool> {
            // Named first: GCC 12 double-destroys class temporaries inside co_await expressions.
            const auto bytes = plan.encode(std::move(m), sent + 1);
            const bool ok = co_await write_binary(ws, bytes);
            if (ok) {
                ++sent;
                ++stats.data_messages;
            }
            co_return ok;
        };

        std::vector<L2Message> opening = plan.opening();
        bool ok = true;
        for (auto& m : opening) {
            if (!ok) break;
            ok = co_await send_message(std::move(m));
        }

        using clock = std::chrono::steady_clock;
        const auto start = clock::now();
        const auto ping_every = std::chrono::milliseconds(cfg.ping_interval_ms);
        auto next_ping = start + ping_every;
        // The opening messages are left out of the pacing: with 2 of them sent, the first message
        // after them is due as number 0.
        const std::uint64_t first_data = sent;
        std::vector<std::uint8_t> batch;
        std::uint64_t answered = 0;  // resubscribes answered
        while (ok && !session.client_gone && !session.closing) {
            const auto now = clock::now();
            // Several requests that arrive during one write are answered by one snapshot. The
            // count is marked as answered even when the configuration ignores them, or this branch
            // would be taken again on each pass.
            if (const auto asked = session.resubscribes.load(); asked != answered) {
                answered = asked;
                if (!cfg.ignore_resubscribe) {
                    L2Message snapshot = plan.snapshot();
                    ok = co_await send_message(std::move(snapshot));
                }
                continue;
            }
            if (cfg.ping_interval_ms && now >= next_ping) {
                ok = co_await write_text(ws, kPingText);
                ++stats.pings_sent;
                ws.binary(false);
                const websocket::ping_data empty_ping;
                auto [pec] = co_await ws.async_ping(empty_ping, rt::use_tuple);
                ok = ok && !pec;
                // Counted from now and not from the missed time, so a late ping is not followed by
                // a burst of others.
                next_ping = now + ping_every;
                continue;
            }
            const bool stalled = plan.stalled(sent, now);
            if (plan.closing(sent)) {
                sim_log().info("closing connection {} after {} messages", index, sent);
                auto [cec] = co_await ws.async_close(websocket::close_code::normal, rt::use_tuple);
                (void)cec;
                break;
            }
            const auto due = plan.due(start, sent - first_data);
            if (stalled || due > now) {
                // A stalled plan is looked at again every 50 ms, so a resubscribe or a Close is
                // still noticed. A ping that is due earlier, say in 20 ms, shortens the sleep to
                // that.
                auto wake = stalled ? now + std::chrono::milliseconds(50) : due;
                if (cfg.ping_interval_ms) wake = std::min(wake, next_ping);
                co_await sleep_for(wake - now);
                continue;
            }
            const std::uint64_t n = sent + 1;
            if (cfg.batch_writes && !plan.special(n) && !session.want_luld) {
                // Plain data messages go out as ready-made frames, many per socket write, so that
                // the simulator is not what limits a throughput test. Everything else goes through
                // the WebSocket layer one frame at a time.
                std::uint64_t room = kBatchMessages;
                if (cfg.rate > 0) {
                    const auto elapsed = std::chrono::duration<double>(now - start).count();
                    // At 5000 messages a second and 0.1 s after the start, 501 are due; with 450
                    // sent since the opening, room is 51. The clamp keeps a batch between 1 and
                    // 256 messages.
                    const auto due_total = static_cast<std::uint64_t>(elapsed * cfg.rate) + 1;
                    room = std::clamp<std::uint64_t>(due_total - (sent - first_data), 1,
                                                     kBatchMessages);
                }
                // The batch ends exactly at the stall or close point: with 900 sent and
                // close_after 1000, room is at most 100.
                if (cfg.stall_after > sent) room = std::min(room, cfg.stall_after - sent);
                if (cfg.close_after) room = std::min(room, cfg.close_after - sent);
                batch.clear();
                std::uint64_t count = 0;
                // Stops before a special message, which then comes first in the next pass and
                // takes the single-frame path. The first message needs no test here, as it was
                // checked on entry.
                while (count < room && batch.size() < kBatchBytes &&
                       (count == 0 || !plan.special(n + count))) {
                    append_frame(batch, plan.encode(plan.next(false), n + count));
                    ++count;
                }
                auto [wec, wn] =
                    co_await asio::async_write(ws.next_layer(), asio::buffer(batch), rt::use_tuple);
                (void)wn;
                ok = !wec;
                if (ok) {
                    // The whole batch is counted at once, after the write has succeeded.
                    sent += count;
                    stats.data_messages += count;
                }
                continue;
            }
            // These extra frames come before message n and do not change sent. Message n follows
            // in the same pass, so they are not repeated for it.
            if (plan.bad_frame_before(n)) {
                ok = co_await write_binary(ws, kGarbage);
                if (!ok) break;
            }
            if (plan.unknown_text_before(n)) {
                ok = co_await write_text(ws, kNoticeText);
                if (!ok) break;
            }
            if (plan.status_text_before(n)) {
                ok = co_await write_text(ws, kStatusText);
                if (!ok) break;
            }
            L2Message next = plan.next(session.want_luld);
            ok = co_await send_message(std::move(next));
        }
    } catch (...) {
        failure = std::current_exception();  // stopped: the reader still ends before we unwind
    }
    // A client that sent Close gets Beast's answer and teardown before the socket goes.
    if (!session.closing) {
        beast::error_code ignored;
        // The lowest layer is the TCP stream with or without TLS, so one piece of code ends both.
        // Errors are ignored because the peer may have closed first.
        beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
        beast::get_lowest_layer(ws).socket().close(ignored);
    }
    // The read ends by itself on the closed socket (or with the client's Close).
    co_await rt::clear_cancellation();
    // The reader uses ws by reference, and the caller destroys ws soon after this function
    // returns.
    co_await reader.join_to_end();
    sim_log().info("connection {} closed", index);
    if (failure) {
        try {
            // ClientGone is a normal end and stops here; any other exception passes on to the
            // caller.
            std::rethrow_exception(failure);
        } catch (const ClientGone&) {
            co_return;
        }
    }
}

}  // namespace quorvane::relay_sim
