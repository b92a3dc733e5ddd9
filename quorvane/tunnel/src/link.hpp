#pragma once
// The tunnel's steps, shared by its accept loop and its sessions: the authenticated connection
// (connect_and_auth), the shared slot that holds it (ensure_connection), one carried TCP
// connection (handle_tcp_connection).
#include "quorvane/core/log.hpp"
#include "quorvane/net/quic.hpp"
#include "quorvane/net/trust.hpp"
#include "quorvane/rt/mutex.hpp"
#include "quorvane/tunnel/tunnel_client.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <optional>
#include <string>

namespace quorvane::tunnel_client {

spdlog::logger& tlog();

// What the tunnel was started with, for its whole life.
struct Params {
    std::string quic_url;
    std::string api_key;
    std::string service;
    TunnelOptions options;
};

// An authenticated connection and its control stream, which is kept open (never finished or
// reset) for as long as the connection is in use.
struct Link {
    quic::Connection conn;
    quic::Stream control;
};

// At most one connection at a time; the lock is held through a whole connect and authentication
// so that concurrent sessions make one.
using Slot = rt::AsyncMutex<std::optional<Link>>;

boost::asio::awaitable<Result<Link>> connect_and_auth(const Params& params);

// The slot's live connection, or a new one in its place.
boost::asio::awaitable<Result<quic::Connection>> ensure_connection(Slot& slot,
                                                                   const Params& params);

// Serves one accepted TCP connection until both directions have ended. An error means the
// session never got to relaying; the caller logs it and closes the socket.
boost::asio::awaitable<Result<void>> handle_tcp_connection(boost::asio::ip::tcp::socket& socket,
                                                           const std::string& peer,
                                                           const Params& params, Slot& slot);

std::string endpoint_text(const boost::asio::ip::tcp::endpoint& ep);

}  // namespace quorvane::tunnel_client
