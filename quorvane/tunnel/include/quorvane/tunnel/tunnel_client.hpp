#pragma once
// The QUIC tunnel to a broker gateway behind the relay: a TCP listener on loopback whose
// connections are carried, one bidirectional stream each, over one authenticated QUIC connection
// (made when the first TCP connection arrives, replaced when it has closed). A broker client
// connects to the listener as if the gateway were local.
#include "quorvane/core/result.hpp"
#include "quorvane/net/trust.hpp"
#include "quorvane/rt/stop.hpp"
#include "quorvane/rt/task.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <string>
#include <string_view>

namespace quorvane::tunnel_client {

inline constexpr std::string_view ALPN = "marlowick-tunnel";

// A quiet market must not end the session: the connection sends a keep-alive well inside its
// idle time-out, so an hour without a row keeps it (and the broker connection it carries) up.
inline constexpr std::chrono::milliseconds kIdleTimeout{30'000};
inline constexpr std::chrono::milliseconds kKeepAlive{10'000};
// A gateway sends depth rows one by one, each in a packet of its own, and every row then crosses
// a QUIC packet, its acknowledgement, the loopback TCP connection and the broker client. Read at
// most once per this interval while rows stream, the whole way costs a few system calls per
// interval rather than per row. Twice the WebSocket feed's interval, since twice the hops: a row
// is at most 10 ms late, and frames are drawn only every 100 ms anyway.
inline constexpr std::chrono::milliseconds kReceivePace{10};
// A relay that takes the auth line or a service line and never answers must not hold a carried
// connection (or, during authentication, the shared connection's lock) for good.
inline constexpr std::chrono::seconds kReplyLimit{10};

struct TunnelOptions {
    net::TlsTrust trust{};
    // Carry connections from this process only: the listener hands whoever connects the user's
    // key and gateway, so on a shared machine any other local process is refused.
    bool own_process_only = false;
    std::chrono::milliseconds idle_timeout = kIdleTimeout;
    std::chrono::milliseconds keep_alive = kKeepAlive;
    std::chrono::milliseconds receive_pace = kReceivePace;  // 0: every packet at once
};

struct Tunnel {
    boost::asio::ip::tcp::endpoint address;  // 127.0.0.1 and a port the system chose
    // Owns the listener, the shared connection and every session; ends once the stop signal
    // asks (after closing the connection with code 0, "shutdown"). Join it to know the tunnel
    // is gone.
    rt::TaskHandle task;
};

// Binds the listener and returns at once, without contacting the relay. `quic_url` is
// quic://host:port; the API key goes only into the auth line. Everything the tunnel does runs on
// one strand of `ex`.
Result<Tunnel> start_tunnel(rt::Executor ex, std::string quic_url, std::string api_key,
                            std::string service, rt::StopSignal shutdown,
                            TunnelOptions options = {});

}  // namespace quorvane::tunnel_client
