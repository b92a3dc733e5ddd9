#pragma once
// A broker gateway stand-in on loopback for tests and demos: the gateway's socket protocol as the
// real gateway speaks it (depth rows numbered as a list, each side in price order; RT Volume
// strings for trades and for volume alone; current times; contract details per symbol; a client
// id held by a live connection refused with 326), a deterministic market per connection, and
// switches that make it misbehave on purpose.
#include "quorvane/core/result.hpp"
#include "quorvane/rt/runtime.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace quorvane::gateway_sim {

// The versions the stand-in speaks: the layouts of the messages it sends hold from 166 (errors
// carry the order-reject field, contract details no version) to 187. A client whose highest version
// is below that is refused (the socket closed), as a gateway refuses a client too old for it.
inline constexpr int kMinVersion = 166;
inline constexpr int kMaxVersion = 187;

struct Config {
    std::string bind_address = "127.0.0.1";
    std::uint16_t port = 0;            // 0: any free port
    int server_version = kMaxVersion;  // the highest version it agrees to
    std::uint64_t seed = 1;
    double rate = 1000;       // data messages per second per connection; 0 = as fast as possible
    bool plain_rows = false;  // depth rows without a market maker
    bool with_trades = true;  // trades, volume and RT Volume ticks among the depth rows
    // Fault switches
    std::set<std::int64_t> ids_in_use;     // these client ids get error 326 and a closed socket
    bool close_in_handshake = false;       // close the socket right after START_API
    bool silent = false;                   // accept the socket, then never say a word
    std::optional<int> depth_error;        // answer the depth request with this error code
    bool unknown_symbol = false;           // contract details: error 200, nothing found
    bool silent_contract_details = false;  // never answer a contract-details request
    std::uint64_t depth_reset_after = 0;   // every N depth rows: error 317, then a fresh book
    std::uint64_t end_after = 0;           // close the connection after N data messages
    std::uint64_t stall_after = 0;         // send nothing more (stay connected) after N
    // After N data messages: announce a frame of 16 MiB, send its first MiB, then nothing more
    // (the connection stays open): a gateway stuck in the middle of a frame.
    std::uint64_t cut_frame_after = 0;
    // Market-maker depth rows sent right after the book, their fields as a gateway could write
    // them from the position on (position, maker, operation, side, price, size): numbers beyond
    // any range, makers that are not UTF-8.
    std::vector<std::vector<std::string>> odd_depth_rows;
};

// The depth rows of one side as the gateway last described them, best first.
struct DepthLevel {
    double price = 0.0;
    std::int64_t size = 0;
    std::string maker;
    bool operator==(const DepthLevel&) const = default;
};
struct DepthBook {
    std::vector<DepthLevel> bids;
    std::vector<DepthLevel> asks;
    bool operator==(const DepthBook&) const = default;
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
    std::atomic<std::uint64_t> depth_rows{0};    // depth rows sent, all connections
    std::atomic<std::uint64_t> depth_resets{0};  // 317s sent
    std::atomic<std::uint64_t> stalled{0};       // connections gone quiet after stall_after
};

class GatewaySim {
  public:
    static Result<std::unique_ptr<GatewaySim>> start(rt::Executor ex, Config config);
    ~GatewaySim();

    std::uint16_t port() const;
    const Stats& stats() const;
    // The depth rows of the connection that sent depth last, as they stand now.
    DepthBook book() const;
    // Stops serving and waits (up to 5 s) until every session has unwound. Not from a thread of
    // the runtime it serves on.
    void stop();

    struct Impl;

  private:
    explicit GatewaySim(std::shared_ptr<Impl> impl);
    std::shared_ptr<Impl> impl_;
};

}  // namespace quorvane::gateway_sim
