/*
 * Keeps one symbol subscribed to a relay over QUIC and forwards what arrives into the feed
 * channels. subscribe runs connect_and_run again after a delay until the shutdown signal or an
 * exception ends it. An attempt resolves the URL, connects, sends auth and then the subscriptions
 * as text lines on a control stream, and after that takes envelopes from datagrams and from
 * streams the relay opens. Both sources meet in handle_envelope and share one sequence counter,
 * which lives as long as the connection.
 */
#include "quorvane/quic_client.hpp"

#include "msgpack_reader.hpp"
#include "quorvane/log.hpp"
#include "quorvane/rt/race.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <charconv>

namespace quorvane::quic_client {

namespace asio = boost::asio;
using udp = asio::ip::udp;

namespace {

spdlog::logger& qc_log() {
    static spdlog::logger& l = log::target("quorvane::quic_client");
    return l;
}

// The port rules of the relay URL: decimal, a leading plus allowed, 0 to 65535.
Result<std::uint16_t> parse_port(std::string_view text) {
    std::string_view digits = text;
    if (digits.starts_with('+')) digits.remove_prefix(1);
    if (digits.empty()) return make_error("cannot parse integer from empty string");
    std::uint32_t value = 0;
    // All characters are checked before any arithmetic, so "99999x" is reported as an invalid
    // digit and not as too large.
    for (char ch : digits) {
        if (ch < '0' || ch > '9') return make_error("invalid digit found in string");
    }
    for (char ch : digits) {
        // The limit is tested after each digit, so value never exceeds 655359 (65535 * 10 + 9) and
        // cannot wrap. "70000" passes 7, 70, 700 and 7000 and fails at 70000.
        value = value * 10 + static_cast<std::uint32_t>(ch - '0');
        if (value > 65535) return make_error("number too large to fit in target type");
    }
    return static_cast<std::uint16_t>(value);
}

// An IPv4 "a.b.c.d:port" or "[v6]:port" socket address, exactly.
std::optional<udp::endpoint> parse_socket_address(std::string_view text) {
    // The last colon splits host from port, so the colons inside a bracketed IPv6 host stay in the
    // host. An IPv6 address without brackets goes to the IPv4 parser below and is refused.
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view host = text.substr(0, colon);
    const std::string_view port_text = text.substr(colon + 1);
    if (port_text.empty() || port_text.starts_with('+')) return std::nullopt;
    auto port = parse_port(port_text);
    if (!port) return std::nullopt;
    boost::system::error_code ec;
    if (host.starts_with('[') && host.ends_with(']')) {
        auto addr = asio::ip::make_address_v6(std::string(host.substr(1, host.size() - 2)), ec);
        if (ec) return std::nullopt;
        return udp::endpoint(addr, *port);
    }
    auto addr = asio::ip::make_address_v4(std::string(host), ec);
    if (ec) return std::nullopt;
    return udp::endpoint(addr, *port);
}

}  // namespace

// Tries a literal address first, which needs no DNS, and only then splits at the last colon and
// asks the resolver. server_name is the bare address text for a literal, otherwise the host as
// written; connect_and_run passes it to the handshake.
Result<QuicTarget> resolve_quic_url(std::string_view url) {
    constexpr std::string_view kPrefix = "quic://";
    if (!url.starts_with(kPrefix)) return make_error("QUIC URL must start with quic://");
    const std::string_view rest = url.substr(kPrefix.size());
    if (auto ep = parse_socket_address(rest)) return QuicTarget{*ep, ep->address().to_string()};
    const auto colon = rest.rfind(':');
    if (colon == std::string_view::npos) {
        return make_error("QUIC URL must include port: " + std::string(rest));
    }
    const std::string host(rest.substr(0, colon));
    const std::string port_text(rest.substr(colon + 1));
    auto port = parse_port(port_text);
    if (!port) return make_error("Invalid port '" + port_text + "': " + port.error().text);
    // The system resolver blocks this task while it runs.
    asio::io_context resolver_ctx;
    udp::resolver resolver(resolver_ctx);
    boost::system::error_code ec;
    auto results = resolver.resolve(host, std::to_string(*port), ec);
    if (ec) return make_error("DNS resolution failed for '" + host + "': " + ec.message());
    if (results.empty()) return make_error("No addresses found for '" + host + "'");
    return QuicTarget{results.begin()->endpoint(), host};
}

// Reads up to the line feed, which is dropped from the result. One byte is asked for at a time so
// that nothing behind the line feed is taken from the stream.
asio::awaitable<Result<std::string>> read_line(quic::Stream& stream) {
    std::string line;
    std::uint8_t byte = 0;
    for (;;) {
        auto n = co_await stream.read_some(std::span<std::uint8_t>(&byte, 1));
        if (!n) co_return make_error("read_line failed: " + n.error().text);
        if (*n == 0) co_return make_error("read_line failed: stream ended before a line feed");
        if (byte == '\n') break;
        line.push_back(static_cast<char>(byte));
        // Tested after the append, so a line of exactly CONTROL_LINE_MAX bytes passes and one byte
        // more fails; the line feed does not count.
        if (line.size() > CONTROL_LINE_MAX) co_return make_error("Response too large");
    }
    if (!mp::valid_utf8(line)) co_return make_error("invalid utf-8 sequence in control line");
    co_return line;
}

namespace {

asio::awaitable<Result<void>> write_line(quic::Stream& stream, std::string text) {
    text.push_back('\n');
    const std::vector<std::uint8_t> bytes(text.begin(), text.end());
    co_return co_await stream.write(bytes);
}

// Decodes and forwards one envelope; true when a main consumer has gone.
asio::awaitable<bool> handle_envelope(std::span<const std::uint8_t> bytes, const char* what,
                                      std::uint64_t& last_seq, FeedSenders& senders) {
    auto env = decode_envelope(bytes);
    if (!env) {
        // An envelope that cannot be decoded costs only itself: last_seq stays as it was, and
        // false keeps the connection going.
        qc_log().debug("Failed to decode QUIC {}: {}", what, env.error().text);
        co_return false;
    }
    track_sequence(env->seq, last_seq, FeedTransport::Quic);
    const bool stop = co_await dispatch_l2_message(std::move(env->message), senders);
    co_return stop;
}

// One envelope from a relay-opened stream: a 4-byte length, then the body. The length is
// checked before anything is allocated.
asio::awaitable<bool> handle_uni_stream(quic::Stream stream, std::uint64_t& last_seq,
                                        FeedSenders& senders) {
    std::array<std::uint8_t, 4> prefix{};
    // A stream that ends or fails here, or in the body below, loses only its own envelope; the
    // connection goes on.
    auto got = co_await stream.read_exact(prefix);
    if (!got) co_return false;
    // Big-endian: the bytes 00 00 01 2C give 256 + 44 = 300. The first byte is widened to 32 bits
    // unsigned before the shift, because 0x80 or more shifted by 24 would not fit a signed int.
    const std::uint32_t len = std::uint32_t{prefix[0]} << 24 | std::uint32_t{prefix[1]} << 16 |
                              std::uint32_t{prefix[2]} << 8 | prefix[3];
    if (len > RELAY_STREAM_MAX_PAYLOAD) {
        qc_log().warn("QUIC reliable stream payload too large: {} bytes", len);
        stream.stop_reading();
        co_return false;
    }
    std::vector<std::uint8_t> body(len);
    auto read = co_await stream.read_exact(body);
    if (!read) co_return false;
    const bool stop = co_await handle_envelope(body, "stream payload", last_seq, senders);
    stream.stop_reading();  // one envelope per stream; anything after it is not read
    co_return stop;
}

}  // namespace

// An empty Result stands for shutdown or a main consumer that has gone, an error for a failed
// step. shutdown and senders are references and must outlive the call.
asio::awaitable<Result<void>> connect_and_run(const std::string& symbol, const std::string& url,
                                              const std::optional<std::string>& api_key,
                                              rt::WatchReceiver<bool>& shutdown,
                                              FeedSenders& senders, bool luld_enabled) {
    auto target = resolve_quic_url(url);
    if (!target) co_return target.error();

    const quic::ClientOptions options{std::string(ALPN), target->server_name};
    auto handshake = co_await rt::race(rt::Bias::None, shutdown.changed(),
                                       quic::connect(target->address, options));
    // A filled first slot means the signal changed, and it wins even if the handshake finished in
    // the same race. Past this line the second slot must hold a value, so it can be dereferenced.
    if (std::get<0>(handshake.values)) co_return Result<void>{};
    auto& connected = *std::get<1>(handshake.values);
    if (!connected) co_return connected.error();
    quic::Connection conn = std::move(*connected);
    qc_log().info("L2 QUIC: connected to {}", conn.remote_address());

    auto control = co_await conn.open_bidi_stream();
    if (!control) co_return control.error();
    // Lines are named before they are awaited on: GCC 12 double-destroys class temporaries
    // inside co_await expressions.
    const std::string auth_line = control_json("auth", {{"api_key", api_key.value_or("")}});
    auto auth = co_await write_line(*control, auth_line);
    if (!auth) co_return auth.error();
    // The reply to auth is awaited before anything is subscribed; the subscribe lines below are
    // sent without reading an answer.
    auto reply = co_await read_line(*control);
    if (!reply) co_return reply.error();
    if (reply->find("\"ok\"") == std::string::npos)
        co_return make_error("QUIC auth failed: " + *reply);
    const std::string subscribe_line = control_json("subscribe", {{"symbol", symbol}});
    auto sub = co_await write_line(*control, subscribe_line);
    if (!sub) co_return sub.error();
    if (luld_enabled) {
        const std::string luld_line = control_json("subscribe_luld", {{"symbol", symbol}});
        auto luld = co_await write_line(*control, luld_line);
        if (!luld) co_return luld.error();
    }
    qc_log().info("L2 QUIC: authenticated and subscribed to {}{}", symbol,
                  luld_enabled ? " (with LULD)" : "");
    // Zero means no number seen yet. Starting over with each connection keeps the first envelope
    // after a reconnect from being reported as a gap.
    std::uint64_t last_seq = 0;

    for (;;) {
        // What the transport already holds is taken without a race: a race per record costs
        // more than the record (cancelled arms unwind by exception).
        if (!shutdown.sender_alive() || shutdown.borrow()) {
            qc_log().info("L2 QUIC: shutdown signal for {}", symbol);
            conn.close(0, "shutdown");
            co_return Result<void>{};
        }
        // A lap takes at most one datagram and one stream, so neither source starves the other,
        // and the shutdown test above runs between laps. Only a lap that found nothing goes on to
        // the race.
        bool took = false;
        if (auto ready = conn.try_recv_datagram()) {
            took = true;
            const bool stop = co_await handle_envelope(*ready, "datagram", last_seq, senders);
            if (stop) co_return Result<void>{};
        }
        if (auto ready = conn.try_accept_uni_stream()) {
            took = true;
            const bool stop = co_await handle_uni_stream(std::move(*ready), last_seq, senders);
            if (stop) co_return Result<void>{};
        }
        if (took) continue;

        // The task sleeps until one of the three arms finishes. More than one slot can be filled,
        // so the tests below are separate and not an else chain.
        auto r = co_await rt::race(rt::Bias::None, shutdown.changed(), conn.recv_datagram(),
                                   conn.accept_uni_stream());
        auto& signal = std::get<0>(r.values);
        auto& datagram = std::get<1>(r.values);
        auto& stream = std::get<2>(r.values);
        // A false result or a true value ends the connection. A change that leaves the value false
        // is passed over, and the other arms are still looked at.
        if (signal && (!*signal || shutdown.borrow())) {
            qc_log().info("L2 QUIC: shutdown signal for {}", symbol);
            conn.close(0, "shutdown");
            co_return Result<void>{};
        }
        // Everything that arrived is handled, in the order of the arms.
        if (datagram) {
            if (!*datagram) {
                const std::string text = "QUIC datagram read error: " + datagram->error().text;
                qc_log().error("{}", text);
                co_return make_error(text);
            }
            const bool stop =
                co_await handle_envelope(datagram->value(), "datagram", last_seq, senders);
            if (stop) co_return Result<void>{};
        }
        if (stream) {
            if (!*stream) {
                const std::string text = "QUIC uni stream accept error: " + stream->error().text;
                qc_log().error("{}", text);
                co_return make_error(text);
            }
            const bool stop =
                co_await handle_uni_stream(std::move(stream->value()), last_seq, senders);
            if (stop) co_return Result<void>{};
        }
    }
}

// The parameters are taken by value so that they live in this coroutine's frame; connect_and_run
// works on references to them. A failed and a clean attempt both lead to another one unless the
// signal is set.
asio::awaitable<void> subscribe(std::string symbol, std::string url,
                                std::optional<std::string> api_key,
                                rt::WatchReceiver<bool> shutdown, FeedSenders senders,
                                bool luld_enabled) {
    try {
        for (;;) {
            if (shutdown.borrow()) {
                qc_log().info("L2 QUIC task: shutdown before connect for {}", symbol);
                co_return;
            }
            auto attempt =
                co_await connect_and_run(symbol, url, api_key, shutdown, senders, luld_enabled);
            if (!attempt) {
                qc_log().warn("L2 QUIC connection error for {}: {}", symbol, attempt.error().text);
            } else {
                qc_log().info("L2 QUIC: clean disconnect for {}", symbol);
            }
            // Tested again before the wait, so that a shutdown during the attempt ends the task
            // without the delay.
            if (shutdown.borrow()) co_return;
            qc_log().info("L2 QUIC disconnected for {}, reconnecting in 3s...", symbol);
            auto ex = co_await asio::this_coro::executor;
            // The closure is a named local because its coroutine reads ex through it and must not
            // outlive it.
            auto sleep = [ex]() -> asio::awaitable<bool> {
                asio::steady_timer t(ex, RELAY_RECONNECT_DELAY_QUIC);
                co_await t.async_wait(asio::use_awaitable);
                co_return true;
            };
            auto r = co_await rt::race(rt::Bias::None, shutdown.changed(), sleep());
            if (std::get<0>(r.values)) co_return;
        }
    } catch (const std::exception& e) {
        // The try block encloses the loop, so an exception ends the task for good instead of
        // starting another attempt.
        qc_log().debug("L2 QUIC task for {} ended: {}", symbol, e.what());
    }
}

}  // namespace quorvane::quic_client
