// The simulator's tunnel endpoint: the auth line on the first stream, then one TCP back end per
// stream, named by the stream's service line and joined to it byte for byte.
#include "impl.hpp"

#include "quorvane/net/bridge.hpp"
#include "quorvane/net/quic_lines.hpp"
#include "quorvane/rt/tokens.hpp"

#include <nlohmann/json.hpp>

namespace quorvane::relay_sim {

namespace {
// Named, not literals at the call: GCC 12 mishandles class temporaries inside co_await.
const std::string kUnauthorized = R"({"error":"unauthorized"})";
const std::string kAccepted = R"({"status":"ok"})";
}  // namespace

namespace {

// A service that never answers waits this long; the session is ended sooner by stop().
constexpr auto kStalledReply = std::chrono::hours(1);

// Takes a literal IP address and a port; host names are not resolved. Splitting at the last colon
// lets an IPv6 address through without brackets: ::1:9000 becomes ::1 and port 9000.
Result<tcp::endpoint> parse_backend(const std::string& host_port) {
    const auto colon = host_port.rfind(':');
    if (colon == std::string::npos) return make_error("back end needs host:port: " + host_port);
    boost::system::error_code ec;
    const auto address = asio::ip::make_address(host_port.substr(0, colon), ec);
    if (ec) return make_error("bad back-end address " + host_port + ": " + ec.message());
    unsigned long port = 0;
    try {
        // stoul throws when no number can be read or it does not fit, and that becomes an ordinary
        // error here.
        port = std::stoul(host_port.substr(colon + 1));
    } catch (const std::exception&) {
        return make_error("bad back-end port: " + host_port);
    }
    // Has to come before the cast to 16 bits, which would turn 65537 into port 1.
    if (port == 0 || port > 65535) return make_error("bad back-end port: " + host_port);
    return tcp::endpoint(address, static_cast<std::uint16_t>(port));
}

// The bare reply is 22 characters, so a padded_to of 30 adds 8 blanks, while 22 or less leaves it
// as it is. The size test also keeps the unsigned subtraction from wrapping.
std::string connected_reply(std::size_t padded_to) {
    std::string reply = R"({"status":"connected"})";
    // Trailing blanks keep the line valid JSON at any length.
    if (reply.size() < padded_to) reply.append(padded_to - reply.size(), ' ');
    return reply;
}

// Takes the connection by value so that the coroutine holds its own handle through the wait.
asio::awaitable<void> close_later(quic::Connection conn, std::chrono::milliseconds after) {
    co_await sleep_for(after);
    sim_log().info("tunnel: closing the connection after {} ms", after.count());
    conn.close(0, "relay closing");
}

}  // namespace

asio::awaitable<void> RelaySim::Impl::tunnel_accept_loop() {
    auto self = shared_from_this();
    for (;;) {
        auto conn = co_await tunnel_server->accept();
        if (!conn) co_return;
        const std::uint64_t index = stats.tunnel_connections++;
        tasks.spawn(tunnel_server->executor(), serve_tunnel(std::move(*conn), index),
                    "relay tunnel session");
    }
}

asio::awaitable<void> RelaySim::Impl::serve_tunnel(quic::Connection conn, std::uint64_t index) {
    auto self = shared_from_this();
    sim_log().info("tunnel connection {} from {}", index, conn.remote_address());
    // Kept apart from the simulator's task set, so that the end of this connection stops its own
    // streams and closer and no others.
    rt::TaskSet children;
    auto control = co_await conn.accept_bidi_stream();
    if (control) {
        auto auth = co_await quic::read_line(*control);
        // Parsing with exceptions off turns malformed text into a discarded value. That, like the
        // null used when no line came, is not an object, so key_ok is false without a throw.
        const auto j = auth ? nlohmann::json::parse(*auth, nullptr, false) : nlohmann::json();
        // With no api_key configured the key is not looked at, but the auth action is still
        // required.
        const bool key_ok = j.is_object() && j.value("action", "") == "auth" &&
                            (!cfg.api_key || j.value("api_key", "") == *cfg.api_key);
        // The order matters: a missing line is dealt with first, and the stall comes before the
        // key check, so under that switch even a wrong key gets no answer.
        if (!auth) {
            conn.close(1, "no auth line");
        } else if (cfg.tunnel_stall_auth) {
            // Holds the line unanswered until the client gives up (or the simulator stops).
            co_await sleep_for(kStalledReply);
        } else if (!key_ok || cfg.tunnel_refuse_auth) {
            ++stats.rejected;
            co_await quic::write_line(*control, kUnauthorized);
            co_await sleep_for(std::chrono::milliseconds(200));  // let the refusal arrive first
            conn.close(1, "unauthorized");
        } else {
            ++stats.tunnel_auths;
            co_await quic::write_line(*control, kAccepted);
            auto ex = co_await asio::this_coro::executor;
            // The delay runs from the accepted auth, not from the connection's start; zero leaves
            // the closing to others.
            if (cfg.tunnel_close_after_ms > 0) {
                children.spawn(
                    ex, close_later(conn, std::chrono::milliseconds(cfg.tunnel_close_after_ms)),
                    "relay tunnel closer");
            }
            // The control stream stays open and unread, as the client keeps it.
            for (;;) {
                auto stream = co_await conn.accept_bidi_stream();
                if (!stream) break;
                // A task for each stream, so a slow back end does not keep the loop from accepting
                // the next one.
                children.spawn(ex, serve_tunnel_stream(std::move(*stream)), "relay tunnel stream");
            }
        }
    }
    // Every branch above comes through here, so each session that gets this far records one
    // reason, taken after the connection has closed.
    co_await conn.wait_closed();
    const auto why = conn.closed();
    const std::string reason = why ? why->text() : "ended";
    sim_log().info("tunnel connection {} ended: {}", index, reason);
    {
        // Held in a block of its own because a std::mutex must be unlocked by the thread that
        // locked it, and a coroutine may resume on another after a co_await.
        std::lock_guard lock(mutex);
        close_reasons.push_back(reason);
    }
    // A cancellation still pending would cut short the wait for the children on the next line.
    co_await rt::clear_cancellation();
    co_await children.stop();
}

asio::awaitable<void> RelaySim::Impl::serve_tunnel_stream(quic::Stream stream) {
    auto self = shared_from_this();
    auto line = co_await quic::read_line(stream);
    if (!line) co_return;
    // Counted once a service line has arrived; a stream that ends before that leaves no trace in
    // the stats.
    ++stats.tunnel_streams;
    {
        std::lock_guard lock(mutex);
        service_lines.push_back(*line + "\n");
    }
    const auto j = nlohmann::json::parse(*line, nullptr, false);
    // Text that is not JSON, a missing service and one that is not a string all fall back to an
    // empty name and go through the same lookup, with no throw.
    const std::string service =
        j.is_object() && j.contains("service") && j["service"].is_string() ? j["service"] : "";
    // Comes before the lookup, so an unknown service is left waiting too.
    if (cfg.tunnel_stall_reply) {
        co_await sleep_for(kStalledReply);
        co_return;
    }
    // The captures live in the lambda object and not in the coroutine frame, so each call must be
    // awaited while `fail` is in scope. The reason is taken by value to stay valid across the
    // suspensions.
    auto fail = [&](std::string reason) -> asio::awaitable<void> {
        sim_log().info("tunnel stream refused: {}", reason);
        const nlohmann::json reply = {{"error", reason}};
        const std::string line = reply.dump();
        co_await quic::write_line(stream, line);
        (void)stream.finish();
    };
    const auto found = cfg.tunnel_services.find(service);
    if (cfg.tunnel_refuse_service || found == cfg.tunnel_services.end()) {
        std::string reason = cfg.tunnel_refuse_service ? "refused" : "unknown service";
        co_await fail(std::move(reason));
        co_return;
    }
    auto backend = parse_backend(found->second);
    tcp::socket socket(co_await asio::this_coro::executor);
    boost::system::error_code ec;
    if (backend) {
        const auto endpoint = *backend;
        std::tie(ec) = co_await socket.async_connect(endpoint, rt::use_tuple);
    }
    // ec stays clear when the address could not be parsed, hence both tests. The client gets one
    // answer for either failure.
    if (!backend || ec) {
        std::string reason = "back end unavailable";
        co_await fail(std::move(reason));
        co_return;
    }
    auto reply = connected_reply(cfg.tunnel_reply_bytes);
    // Must be written before the bridge starts: from then on the stream carries the back end's
    // bytes, and a status line would land among them.
    auto sent = co_await quic::write_line(stream, std::move(reply));
    if (!sent) co_return;
    // Awaited here because the socket is lent from this frame, while the stream is handed over and
    // must not be used afterwards.
    const auto outcome = co_await net::bridge(socket, std::move(stream));
    sim_log().debug("tunnel stream to {} done (in: {}, out: {})", service,
                    net::outcome_text(outcome.tcp_to_quic), net::outcome_text(outcome.quic_to_tcp));
}

}  // namespace quorvane::relay_sim
