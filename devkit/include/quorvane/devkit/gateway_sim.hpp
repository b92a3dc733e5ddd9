#pragma once
// A broker gateway stand-in on loopback for tests and demos: the gateway's socket protocol, a
// deterministic market per connection (depth rows plain or by market maker, trades, volume and
// RT Volume ticks, contract details), and switches that make it misbehave on purpose.
#include "quorvane/core/result.hpp"
#include "quorvane/rt/runtime.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>

namespace quorvane::gateway_sim {

struct Config {
    std::string bind_address = "127.0.0.1";
    std::uint16_t port = 0;  // 0: any free port
    int server_version = 187;
    std::uint64_t seed = 1;
    double rate = 1000;       // data messages per second per connection; 0 = as fast as possible
    bool plain_rows = false;  // depth rows without a market maker
    std::string long_name = "APPLE INC";
    std::string industry = "Technology";
    std::string category = "Computers";
    // Fault switches
    std::set<std::int64_t> ids_in_use;  // these client ids get error 326 and a closed socket
    bool close_in_handshake = false;    // close the socket right after START_API
    std::optional<int> depth_error;     // answer the depth request with this error code
    bool unknown_symbol = false;        // contract details: error 200, nothing found
    std::uint64_t end_after = 0;        // close the connection after N data messages
    std::uint64_t stall_after = 0;      // send nothing more (stay connected) after N
};

struct Stats {
    std::atomic<std::uint64_t> connections{0};
    std::atomic<std::uint64_t> sessions{0};  // handshakes completed
    std::atomic<std::uint64_t> refused_ids{0};
    std::atomic<std::uint64_t> depth_requests{0};
    std::atomic<std::uint64_t> trade_requests{0};
    std::atomic<std::uint64_t> market_data_requests{0};
    std::atomic<std::uint64_t> contract_requests{0};
    std::atomic<std::uint64_t> cancels{0};
    std::atomic<std::uint64_t> depth_rows{0};  // depth rows sent, all connections
};

class GatewaySim {
  public:
    static Result<std::unique_ptr<GatewaySim>> start(rt::Executor ex, Config config);
    ~GatewaySim();

    std::uint16_t port() const;
    const Stats& stats() const;
    // Stops serving and waits (up to 5 s) until every session has unwound. Not from a thread of
    // the runtime it serves on.
    void stop();

    struct Impl;

  private:
    explicit GatewaySim(std::shared_ptr<Impl> impl);
    std::shared_ptr<Impl> impl_;
};

}  // namespace quorvane::gateway_sim
