#pragma once
#include <string>

namespace quorvane::tap {

struct TunnelOptions {
    std::string url;  // quic://host:port of the relay's tunnel endpoint
    std::string service = "ibkr";
    double seconds = 0;  // 0: until SIGINT/SIGTERM
};

// Runs the tunnel: prints {"listening":"127.0.0.1:PORT"} once the listener is bound, carries
// connections until the time is up or a signal arrives, then shuts the tunnel down.
int run_tunnel(const TunnelOptions& options);

}  // namespace quorvane::tap
