#pragma once
// The stand-in's market for one connection, kept the way the real gateway describes depth: each
// side a list in price order (best first, never more rows than requested), changed by inserts that
// push the rows below down, deletes that pull them up, and updates of one row. Trades print at the
// best prices and now and then take the best row away, so the book moves. Deterministic per seed.
#include "quorvane/devkit/gateway_sim.hpp"

#include <cstdint>
#include <deque>
#include <random>
#include <string>
#include <variant>
#include <vector>

namespace quorvane::gateway_sim {

// One row change as the gateway sends it: side 1 is the bid, 0 the ask; operation 0 inserts at
// `position`, 1 updates it, 2 deletes it.
struct DepthChange {
    int position = 0;
    int operation = 0;
    int side = 0;
    double price = 0.0;
    std::int64_t size = 0;
    std::string maker;
};

struct TradePrint {
    double price = 0.0;
    std::int64_t size = 0;
    std::string exchange;
};

using MarketEvent = std::variant<DepthChange, TradePrint>;

class GatewayMarket {
  public:
    GatewayMarket(std::uint64_t seed, int rows, bool with_trades = true);

    // Every row there is, as inserts at positions 0, 1, ... (bids, then asks): what the gateway
    // sends first for a depth request, and again after a reset.
    std::vector<DepthChange> snapshot() const;
    // The next change; mostly depth rows, a trade in ten (when there are trades).
    MarketEvent next();

    DepthBook book() const;
    double total_volume() const { return volume_; }
    double vwap() const { return notional_ / volume_; }

  private:
    struct Row {
        std::int64_t ticks = 0;  // price in cents
        std::int64_t size = 0;
        std::string maker;
    };
    std::vector<Row>& side_rows(int side) { return side == 1 ? bids_ : asks_; }
    DepthChange change(int side, int position, int operation, const Row& row) const;
    DepthChange insert(int side);
    DepthChange update(int side);
    DepthChange remove(int side, std::size_t position);
    TradePrint trade();
    std::int64_t random_size() { return 100 * (1 + static_cast<std::int64_t>(rng_() % 30)); }
    const char* random_maker();

    std::size_t rows_;
    bool with_trades_;
    std::mt19937_64 rng_;
    std::vector<Row> bids_;  // highest price first
    std::vector<Row> asks_;  // lowest price first
    std::deque<MarketEvent> queued_;
    std::uint64_t count_ = 0;
    double volume_ = 1'000'000;
    double notional_ = 187.25 * 1'000'000;
};

}  // namespace quorvane::gateway_sim
