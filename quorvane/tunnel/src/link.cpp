// The shared connection: made and authenticated on demand, replaced once it has closed.
#include "link.hpp"

#include "quorvane/core/control.hpp"
#include "quorvane/net/quic_lines.hpp"
#include "quorvane/net/url.hpp"
#include "quorvane/rt/deadline.hpp"

#include <fmt/format.h>

namespace quorvane::tunnel_client {

namespace asio = boost::asio;

spdlog::logger& tlog() {
    static spdlog::logger& l = log::target("quorvane::tunnel_client");
    return l;
}

std::string endpoint_text(const asio::ip::tcp::endpoint& ep) {
    const auto ip = ep.address();
    // fmt rather than string concatenation: GCC 12 at -O3 warns falsely on `"[" + string`.
    return ip.is_v6() ? fmt::format("[{}]:{}", ip.to_string(), ep.port())
                      : fmt::format("{}:{}", ip.to_string(), ep.port());
}

namespace {

std::string address_text(const asio::ip::udp::endpoint& ep) {
    return endpoint_text(asio::ip::tcp::endpoint(ep.address(), ep.port()));
}

}  // namespace

asio::awaitable<Result<Link>> connect_and_auth(const Params& params) {
    auto target = co_await resolve_quic_url(params.quic_url);
    if (!target) co_return target.error();
    const std::string address = address_text(target->address);

    quic::ClientOptions options{std::string(ALPN), target->server_name};
    options.idle_timeout = params.options.idle_timeout;
    options.keep_alive = params.options.keep_alive;
    options.receive_pace = params.options.receive_pace;
    options.trust = params.options.trust;
    tlog().info("Tunnel connecting to {} ({})", params.quic_url, address);
    auto connected = co_await quic::connect(target->address, options);
    if (!connected) co_return connected.error();
    tlog().info("Tunnel QUIC connected to {}", address);

    auto auth = co_await quic::authenticate(*connected, params.api_key, kReplyLimit,
                                            "Tunnel auth failed: ");
    if (!auth) co_return auth.error();
    if (!quic::reply_says(auth->reply, "ok"))
        co_return make_error("Tunnel auth failed: " + auth->reply);
    tlog().info("Tunnel authenticated with {}", params.quic_url);
    co_return Link{std::move(*connected), std::move(auth->control)};
}

asio::awaitable<Result<quic::Connection>> ensure_connection(Slot& slot, const Params& params) {
    auto guard = co_await slot.lock();
    std::optional<Link>& held = *guard;
    if (held && !held->conn.closed()) co_return held->conn;
    if (held) tlog().info("Tunnel QUIC connection lost, reconnecting...");
    auto link = co_await connect_and_auth(params);
    if (!link) co_return link.error();
    held = std::move(*link);  // the closed connection, if any, is released here
    co_return held->conn;
}

}  // namespace quorvane::tunnel_client
