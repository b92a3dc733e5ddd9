#pragma once
// The gateway stand-in's state shared by its listener and its sessions.
#include "quorvane/core/log.hpp"
#include "quorvane/devkit/gateway_sim.hpp"
#include "quorvane/rt/task_set.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <mutex>
#include <set>
#include <vector>

namespace quorvane::gateway_sim {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

spdlog::logger& gw_log();

struct GatewaySim::Impl : std::enable_shared_from_this<Impl> {
    rt::Executor ex;
    Config cfg;
    Stats stats;
    tcp::acceptor acceptor;
    std::mutex mutex;
    rt::TaskSet tasks;                     // the accept loop and every session
    std::multiset<std::int64_t> live_ids;  // client ids of connections in session now
    DepthBook book;                        // of the connection that sent depth last

    // Takes the id for a new session; false when a live connection holds it (or it is listed as
    // taken), which the gateway answers with 326.
    bool claim_id(std::int64_t id);
    void release_id(std::int64_t id);

    Impl(rt::Executor e, Config c);
    asio::awaitable<void> accept_loop();
    asio::awaitable<void> serve(tcp::socket socket);  // session.cpp
};

}  // namespace quorvane::gateway_sim
