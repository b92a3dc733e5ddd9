#pragma once
// A deterministic synthetic market for one symbol: the same seed gives the same messages, so a
// test can replay what the simulator sent.
#include "quorvane/core/envelope.hpp"

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace quorvane::devkit {

struct MarketOptions {
    std::uint64_t seed = 1;
    // Two rows to a price: 60 price levels a side, deeper than the deepest ladder (50).
    int rows_per_side = 120;
    bool with_trades = true;  // trades and rt_volume among the updates
    bool with_luld = false;   // a band now and then (after subscribe_luld)
};

class MarketGenerator {
  public:
    MarketGenerator(std::string symbol, MarketOptions options);

    msg::Snapshot snapshot();
    msg::ContractInfo contract_info() const;
    msg::DepthStatus depth_status(std::string text) const;
    msg::Luld luld_band();
    void set_luld(bool on) { options_.with_luld = on; }

    // The next message of the stream: mostly row changes spread over several market makers.
    L2Message next();

  private:
    struct Row {
        double price = 0.0;
        std::int64_t size = 0;
        std::string exchange;
    };
    msg::Depth change_row();
    msg::Trade trade();
    double tick() const { return 0.01; }

    std::string symbol_;
    MarketOptions options_;
    std::mt19937_64 rng_;
    double mid_ = 187.25;
    std::vector<Row> bids_;
    std::vector<Row> asks_;
    double volume_ = 1'000'000;
    double notional_ = 187.25 * 1'000'000;
    std::uint64_t count_ = 0;
};

}  // namespace quorvane::devkit
