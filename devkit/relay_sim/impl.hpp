#pragma once
// The simulator's state shared by its WebSocket and QUIC endpoints.
#include "quorvane/core/log.hpp"
#include "quorvane/devkit/relay_sim.hpp"
#include "quorvane/net/quic.hpp"
#include "quorvane/rt/task_set.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/strand.hpp>

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

namespace quorvane::relay_sim {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

inline constexpr std::string_view kPath = "/api/ws/l2";
// An undecodable envelope, for the bad-frame switch.
inline const std::vector<std::uint8_t> kGarbage = {0xc1, 0x00, 0x01};

spdlog::logger& sim_log();
asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d);

// Sends one recorded entry on a connection; false once the connection takes no more.
using SendEntry = std::function<asio::awaitable<bool>(const recording::Entry&)>;
// Plays one session of the recording, the one for `symbol` (else the first), over and over
// when it loops; false when the connection went first.
asio::awaitable<bool> play_replay(const Replay& replay, const std::string& symbol,
                                  const SendEntry& send, Stats& stats, std::uint64_t index);

struct RelaySim::Impl : std::enable_shared_from_this<Impl> {
    rt::Executor ex;
    Config cfg;
    Stats stats;
    tcp::acceptor acceptor;
    std::optional<asio::ssl::context> tls;
    std::optional<quic::Server> quic_server;
    std::optional<quic::Server> tunnel_server;
    std::mutex mutex;
    rt::TaskSet tasks;                       // the accept loops and every session
    std::vector<std::string> server_names;   // under `mutex`
    std::vector<std::string> service_lines;  // under `mutex`
    std::vector<std::string> close_reasons;  // under `mutex`

    Impl(rt::Executor e, Config c) : ex(e), cfg(std::move(c)), acceptor(asio::make_strand(e)) {}

    asio::awaitable<void> accept_loop();  // ws_session.cpp
    template <class Ws>
    asio::awaitable<void> serve(Ws& ws, std::uint64_t index);
    asio::awaitable<void> quic_accept_loop();  // quic_session.cpp
    asio::awaitable<void> serve_quic(quic::Connection conn, std::uint64_t index);
    asio::awaitable<void> replay_quic(quic::Connection& conn, std::uint64_t index,
                                      const std::string& symbol);
    asio::awaitable<void> tunnel_accept_loop();  // tunnel_session.cpp
    asio::awaitable<void> serve_tunnel(quic::Connection conn, std::uint64_t index);
    asio::awaitable<void> serve_tunnel_stream(quic::Stream stream);
};

}  // namespace quorvane::relay_sim
