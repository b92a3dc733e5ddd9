/*
 * Starts the simulator, reports its addresses and what its sessions recorded, and shuts it down.
 * start() opens the WebSocket listener, then the optional QUIC and tunnel servers, and spawns an
 * accept loop for each into one task set. QUIC and tunnel sessions join that same set, which is
 * what stop() waits on. State lives in a shared Impl, so tasks holding a reference to it can
 * finish unwinding after the RelaySim object is gone.
 */
#include "quorvane/devkit/relay_sim.hpp"

#include "impl.hpp"

#include "quorvane/rt/tokens.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

namespace quorvane::relay_sim {

spdlog::logger& sim_log() {
    static spdlog::logger& l = log::target("quorvane::relay_sim");
    return l;
}

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    // The result is dropped, so a return from here does not prove that the whole time has passed.
    co_await t.async_wait(rt::use_tuple);
}

RelaySim::RelaySim(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

RelaySim::~RelaySim() {
    // Destruction may block while the sessions unwind, for as long as stop() allows them.
    stop();
}

Result<std::unique_ptr<RelaySim>> RelaySim::start(rt::Executor ex, Config config) {
    auto impl = std::make_shared<Impl>(ex, std::move(config));
    // `config` has been moved from by now; everything below must read the copy held by impl.
    auto& cfg = impl->cfg;
    if (cfg.tls_cert_pem || cfg.tls_key_pem) {
        // Half a pair is refused here, which is why the QUIC and tunnel branches test for the
        // certificate alone and then dereference both.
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
    // Each step runs only if the one before it succeeded, since every call overwrites ec and the
    // first failure is the one to report. The reuse option has to be set before bind to have an
    // effect on it.
    impl->acceptor.open(ep.protocol(), ec);
    if (!ec) impl->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) impl->acceptor.bind(ep, ec);
    if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return make_error("Failed to listen on " + cfg.bind_address + ": " + ec.message());
    // Runs on the acceptor's own strand, the one on which stop() later closes it.
    impl->tasks.spawn(impl->acceptor.get_executor(), impl->accept_loop(), "relay accept");
    if (cfg.quic_port) {
        if (!cfg.tls_cert_pem)
            return make_error("QUIC needs a certificate (--tls-cert or --self-signed)");
        auto server = quic::Server::start(ex, quic::ServerOptions{{"marlowick-l2"},
                                                                  *cfg.tls_cert_pem,
                                                                  *cfg.tls_key_pem,
                                                                  cfg.bind_address,
                                                                  *cfg.quic_port});
        if (!server) return make_error(server.error().text);
        impl->quic_server = *server;
        impl->tasks.spawn(impl->quic_server->executor(), impl->quic_accept_loop(),
                          "relay quic accept");
        sim_log().info("QUIC on quic://127.0.0.1:{}", impl->quic_server->port());
    }
    if (cfg.tunnel_port) {
        if (!cfg.tls_cert_pem)
            return make_error("the tunnel needs a certificate (--tls-cert or --self-signed)");
        auto server = quic::Server::start(ex, quic::ServerOptions{{"marlowick-tunnel"},
                                                                  *cfg.tls_cert_pem,
                                                                  *cfg.tls_key_pem,
                                                                  cfg.bind_address,
                                                                  *cfg.tunnel_port});
        if (!server) return make_error(server.error().text);
        impl->tunnel_server = *server;
        impl->tasks.spawn(impl->tunnel_server->executor(), impl->tunnel_accept_loop(),
                          "relay tunnel accept");
        sim_log().info("tunnel on quic://127.0.0.1:{}", impl->tunnel_server->port());
    }
    std::unique_ptr<RelaySim> sim(new RelaySim(impl));
    sim_log().info("listening on {}", sim->ws_url());
    return sim;
}

std::uint16_t RelaySim::ws_port() const {
    // Asks the socket, not the configuration: with ws_port 0 the system picks the port. If the
    // query fails, as on a closed acceptor, the endpoint is a default one and the port reads 0.
    boost::system::error_code ec;
    return impl_->acceptor.local_endpoint(ec).port();
}

std::string RelaySim::ws_url() const {
    // The host is loopback whatever bind_address says, so the URL suits clients on the same
    // machine.
    return std::string(impl_->tls ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(ws_port()) +
           std::string(kPath);
}

std::uint16_t RelaySim::quic_port() const {
    return impl_->quic_server ? impl_->quic_server->port() : 0;
}

std::string RelaySim::quic_url() const {
    return "quic://127.0.0.1:" + std::to_string(quic_port());
}

std::string RelaySim::tunnel_url() const {
    // Without a tunnel server the URL is still well formed but ends in port 0.
    const auto port = impl_->tunnel_server ? impl_->tunnel_server->port() : 0;
    return "quic://127.0.0.1:" + std::to_string(port);
}

std::vector<std::string> RelaySim::tunnel_service_lines() const {
    // Sessions append to this list on the runtime's threads, so the caller gets a copy made under
    // the lock.
    std::lock_guard lock(impl_->mutex);
    return impl_->service_lines;
}

std::vector<std::string> RelaySim::tunnel_close_reasons() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->close_reasons;
}

const Stats& RelaySim::stats() const {
    // A live view, not a copy: the numbers keep moving while sessions run, and the reference must
    // not outlive the Impl.
    return impl_->stats;
}

std::vector<std::string> RelaySim::tls_server_names() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->server_names;
}

void RelaySim::stop() {
    if (!impl_) return;
    if (impl_->quic_server) impl_->quic_server->stop();
    if (impl_->tunnel_server) impl_->tunnel_server->stop();
    // Posted because the accept loop uses the acceptor on this strand, and one socket object must
    // not be used from two threads at once. The captured pointer keeps the Impl alive until the
    // close has run.
    asio::post(impl_->acceptor.get_executor(), [impl = impl_] {
        boost::system::error_code ignored;
        impl->acceptor.close(ignored);
    });
    // The sessions unwind on the runtime's threads; a caller that tears the runtime down next
    // must not cut them off half-way (their frames would never be freed). Bounded; callers are
    // never on a runtime thread.
    (void)impl_->tasks.stop_for(std::chrono::seconds(5));
}

}  // namespace quorvane::relay_sim
