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

#include <string>
#include <string_view>

namespace quorvane::tunnel_client {

inline constexpr std::string_view ALPN = "marlowick-tunnel";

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
                            std::string service, rt::StopSignal shutdown, net::TlsTrust trust = {});

}  // namespace quorvane::tunnel_client
