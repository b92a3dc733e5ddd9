// The listener and its accept loop, the owner of every session and of the shared connection.
#include "quorvane/tunnel/tunnel_client.hpp"

#include "link.hpp"

#include "quorvane/core/text.hpp"
#include "quorvane/net/local_peer.hpp"
#include "quorvane/rt/task_set.hpp"
#include "quorvane/rt/tokens.hpp"

#include <boost/asio/strand.hpp>

#include <memory>

namespace quorvane::tunnel_client {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// What the accept loop and the sessions share; it outlives them all.
struct Shared {
    Shared(Params p, rt::Executor ex) : params(std::move(p)), slot(std::move(ex)) {}
    Params params;
    Slot slot;
};

asio::awaitable<void> run_session(tcp::socket socket, std::string peer,
                                  std::shared_ptr<Shared> shared) {
    auto served = co_await handle_tcp_connection(socket, peer, shared->params, shared->slot);
    // A session that never reached relaying closes its socket without sending a byte: to the
    // broker client that is an early end of the connection, which it answers by retrying.
    if (!served)
        tlog().warn("Tunnel session from {} ended: {}", peer, log_text(served.error().text));
    boost::system::error_code ignored;
    socket.close(ignored);
}

asio::awaitable<void> close_connection(Slot& slot) {
    auto guard = co_await slot.lock();
    if (auto held = std::exchange(*guard, std::nullopt)) held->conn.close(0, "shutdown");
}

asio::awaitable<void> run_tunnel(rt::Executor strand, tcp::acceptor acceptor,
                                 rt::StopSignal shutdown, std::shared_ptr<Shared> shared) {
    rt::TaskSet sessions;
    for (;;) {
        // The stop signal is looked at before the listener, every time round.
        auto accepted = co_await shutdown.race(acceptor.async_accept(rt::use_tuple));
        if (!accepted) {
            if (!shutdown.requested()) continue;
            tlog().info("Tunnel accept loop shutting down");
            break;
        }
        auto& [ec, socket] = *accepted;
        if (ec == asio::error::operation_aborted) continue;
        if (ec) {
            // The listener is done; the connection and the sessions carry on until the stop.
            tlog().warn("Tunnel accept error: {}", ec.message());
            boost::system::error_code ignored;
            acceptor.close(ignored);
            co_await shutdown.until_requested();
            break;
        }
        if (shutdown.requested()) continue;  // arrived together with the stop: not served
        boost::system::error_code peer_ec;
        const std::string peer = endpoint_text(socket.remote_endpoint(peer_ec));
        if (shared->params.options.own_process_only && !net::peer_is_own_process(socket)) {
            tlog().warn("Tunnel refused a connection from another process ({})", peer);
            boost::system::error_code ignored;
            socket.close(ignored);
            continue;
        }
        tlog().debug("Tunnel accepted TCP from {}", peer);
        sessions.spawn(strand, run_session(std::move(socket), peer, shared), "tunnel session");
    }
    boost::system::error_code ignored;
    acceptor.close(ignored);
    // Sessions end on their own; the ones still running when the tunnel stops end with it.
    co_await rt::clear_cancellation();
    co_await sessions.stop();
    co_await close_connection(shared->slot);
}

}  // namespace

Result<Tunnel> start_tunnel(rt::Executor ex, std::string quic_url, std::string api_key,
                            std::string service, rt::StopSignal shutdown, TunnelOptions options) {
    // One strand for the listener, every session and the connection they share: a QUIC
    // connection is only ever used from one strand.
    rt::Executor strand = asio::make_strand(ex);
    tcp::acceptor acceptor(strand);
    const tcp::endpoint wanted(asio::ip::address_v4::loopback(), 0);
    boost::system::error_code ec;
    acceptor.open(wanted.protocol(), ec);
    if (!ec) acceptor.bind(wanted, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return make_error("Failed to bind tunnel listener: " + ec.message());
    const tcp::endpoint bound = acceptor.local_endpoint(ec);
    if (ec) return make_error("Failed to bind tunnel listener: " + ec.message());
    tlog().info("Tunnel listener bound on {}", endpoint_text(bound));

    auto shared = std::make_shared<Shared>(
        Params{std::move(quic_url), std::move(api_key), std::move(service), std::move(options)},
        strand);
    auto task = rt::TaskHandle::spawn(
        strand, run_tunnel(strand, std::move(acceptor), std::move(shutdown), std::move(shared)),
        "tunnel");
    return Tunnel{bound, std::move(task)};
}

}  // namespace quorvane::tunnel_client
