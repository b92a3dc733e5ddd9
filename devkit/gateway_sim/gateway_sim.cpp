/*
 * Runs the listening side of the simulated gateway. start() checks the version, opens the listener
 * and spawns the accept loop, which spawns one session task for each connection. Sessions share
 * one Impl: its mutex guards the client ids in use and the last published book. stop() closes the
 * listener and then waits for the tasks.
 */
#include "quorvane/devkit/gateway_sim.hpp"

#include "impl.hpp"

#include <fmt/format.h>

#include "quorvane/rt/tokens.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

namespace quorvane::gateway_sim {

spdlog::logger& gw_log() {
    static spdlog::logger& l = log::target("quorvane::gateway_sim");
    return l;
}

// The acceptor gets its own strand; the accept loop and the close in stop() both run there, so
// they never touch it at once.
GatewaySim::Impl::Impl(rt::Executor e, Config c)
    : ex(e), cfg(std::move(c)), acceptor(asio::make_strand(e)) {}

// Test and insert happen under one lock, so two sessions starting together cannot both get the id.
bool GatewaySim::Impl::claim_id(std::int64_t id) {
    std::lock_guard lock(mutex);
    if (cfg.ids_in_use.contains(id) || live_ids.contains(id)) return false;
    live_ids.insert(id);
    return true;
}

void GatewaySim::Impl::release_id(std::int64_t id) {
    std::lock_guard lock(mutex);
    // Erases through the iterator to remove one entry; erasing by value would drop every equal id
    // in the multiset.
    if (auto it = live_ids.find(id); it != live_ids.end()) live_ids.erase(it);
}

asio::awaitable<void> GatewaySim::Impl::accept_loop() {
    auto self = shared_from_this();
    for (;;) {
        auto [ec, socket] = co_await acceptor.async_accept(rt::use_tuple);
        // Closing the acceptor makes the pending accept fail, which ends the loop here.
        if (ec) co_return;
        ++stats.connections;
        tasks.spawn(ex, serve(std::move(socket)), "gateway session");
    }
}

GatewaySim::GatewaySim(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

GatewaySim::~GatewaySim() {
    stop();
}

Result<std::unique_ptr<GatewaySim>> GatewaySim::start(rt::Executor ex, Config config) {
    if (config.server_version < kMinVersion || config.server_version > kMaxVersion)
        return make_error(fmt::format("server version must be {} to {}", kMinVersion, kMaxVersion));
    auto impl = std::make_shared<Impl>(ex, std::move(config));
    boost::system::error_code ec;
    const auto address = asio::ip::make_address(impl->cfg.bind_address, ec);
    if (ec) return make_error("Invalid bind address: " + ec.message());
    const tcp::endpoint ep(address, impl->cfg.port);
    impl->acceptor.open(ep.protocol(), ec);
    // Each step runs only if the one before succeeded, so ec keeps the first failure.
    if (!ec) impl->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) impl->acceptor.bind(ep, ec);
    if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec)
        return make_error("Failed to listen on " + impl->cfg.bind_address + ": " + ec.message());
    impl->tasks.spawn(impl->acceptor.get_executor(), impl->accept_loop(), "gateway accept");
    std::unique_ptr<GatewaySim> sim(new GatewaySim(impl));
    gw_log().info("gateway listening on 127.0.0.1:{}", sim->port());
    return sim;
}

std::uint16_t GatewaySim::port() const {
    boost::system::error_code ec;
    // With a configured port of 0 this is the port the system picked.
    return impl_->acceptor.local_endpoint(ec).port();
}

const Stats& GatewaySim::stats() const {
    return impl_->stats;
}

DepthBook GatewaySim::book() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->book;
}

void GatewaySim::stop() {
    if (!impl_) return;
    asio::post(impl_->acceptor.get_executor(), [impl = impl_] {
        boost::system::error_code ignored;
        impl->acceptor.close(ignored);
    });
    // Callers are never on a runtime thread; the sessions unwind on the runtime's.
    (void)impl_->tasks.stop_for(std::chrono::seconds(5));
}

}  // namespace quorvane::gateway_sim
