// One carried TCP connection: a stream of the shared connection, the service line and its
// reply, then raw bytes both ways.
#include "link.hpp"

#include "quorvane/net/bridge.hpp"
#include "quorvane/net/quic_lines.hpp"

#include <nlohmann/json.hpp>

namespace quorvane::tunnel_client {

namespace asio = boost::asio;

namespace {

// {"service":"<name>"}, escaped as JSON requires (bytes that are not UTF-8 are replaced rather
// than thrown on).
std::string service_line(const std::string& service) {
    return nlohmann::json{{"service", service}}.dump(-1, ' ', false,
                                                     nlohmann::json::error_handler_t::replace);
}

}  // namespace

asio::awaitable<Result<void>> handle_tcp_connection(asio::ip::tcp::socket& socket,
                                                    const std::string& peer, const Params& params,
                                                    Slot& slot) {
    auto conn = co_await ensure_connection(slot, params);
    if (!conn) co_return conn.error();

    // A stream released before it carries anything is reset both ways by the QUIC layer, so a
    // failed handshake leaves nothing behind on the relay's side either.
    auto stream = co_await conn->open_bidi_stream();
    if (!stream) {
        tlog().debug("opening a tunnel stream for {}: {}", peer, stream.error().text);
        co_return make_error("Failed to open tunnel stream");
    }
    const std::string request = service_line(params.service);
    auto sent = co_await quic::write_line(*stream, request);
    if (!sent) {
        tlog().debug("sending the service request for {}: {}", peer, sent.error().text);
        co_return make_error("Failed to send service request");
    }
    auto reply = co_await quic::read_reply(*stream, kReplyLimit, "Tunnel handshake failed: ");
    if (!reply) co_return reply.error();
    if (!quic::reply_says(*reply, "connected"))
        co_return make_error("Tunnel handshake failed: " + *reply);
    tlog().debug("Tunnel established: {} -> {} (service: {})", peer, params.quic_url,
                 params.service);

    const net::BridgeOutcome outcome = co_await net::bridge(socket, std::move(*stream));
    tlog().debug("Tunnel closed: {} (tcp->quic: {}, quic->tcp: {})", peer,
                 net::outcome_text(outcome.tcp_to_quic), net::outcome_text(outcome.quic_to_tcp));
    co_return Result<void>{};
}

}  // namespace quorvane::tunnel_client
