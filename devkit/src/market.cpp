/*
 * Generates made-up order book and trade messages for one symbol around a slowly moving mid price.
 * The constructor fills both sides of the book, snapshot copies them out, and next then changes
 * one row or reports a trade, a volume total or a price band, chosen by a running message count.
 * All random choices come from one seeded generator, so the same options and the same calls give
 * the same market. An added or reordered draw changes everything after it.
 */
#include "quorvane/devkit/market.hpp"

#include <cmath>
#include <cstdio>

namespace quorvane::devkit {
namespace {

constexpr const char* kExchanges[] = {"NSDQ", "ARCA", "EDGX", "BATS",
                                      "IEX",  "MEMX", "NYSE", "CDRG"};

// Keeps sums of ticks on whole cents, so binary rounding errors do not build up in mid_ and the
// prices.
double round_cents(double v) {
    return std::round(v * 100.0) / 100.0;
}

}  // namespace

MarketGenerator::MarketGenerator(std::string symbol, MarketOptions options)
    : symbol_(std::move(symbol)), options_(options), rng_(options.seed) {
    // i / 2 is integer division: rows 0 and 1 lie one tick from the mid, rows 2 and 3 two ticks.
    for (int i = 0; i < options_.rows_per_side; ++i) {
        // Several rows share a price now and then, so ladders show more than one exchange.
        const double offset = tick() * (1 + i / 2);
        bids_.push_back({round_cents(mid_ - offset),
                         100 * (1 + static_cast<std::int64_t>(rng_() % 20)),
                         kExchanges[rng_() % 8]});
        asks_.push_back({round_cents(mid_ + offset),
                         100 * (1 + static_cast<std::int64_t>(rng_() % 20)),
                         kExchanges[rng_() % 8]});
    }
}

msg::Snapshot MarketGenerator::snapshot() {
    msg::Snapshot s{symbol_, {}, {}};
    for (std::size_t i = 0; i < bids_.size(); ++i) {
        s.bids.push_back({static_cast<std::int32_t>(i), "bid", bids_[i].price, bids_[i].size,
                          bids_[i].exchange});
    }
    for (std::size_t i = 0; i < asks_.size(); ++i) {
        s.asks.push_back({static_cast<std::int32_t>(i), "ask", asks_[i].price, asks_[i].size,
                          asks_[i].exchange});
    }
    return s;
}

msg::ContractInfo MarketGenerator::contract_info() const {
    return {symbol_, symbol_ + " Synthetic Holdings Inc", "Technology", "Computers"};
}

msg::DepthStatus MarketGenerator::depth_status(std::string text) const {
    return {symbol_, std::move(text)};
}

msg::Luld MarketGenerator::luld_band() {
    // With the mid at 100 the band is 95 to 105.
    const double up = round_cents(mid_ * 1.05);
    const double down = round_cents(mid_ * 0.95);
    return {symbol_, up, down, std::string("A")};
}

// Changes one random row and returns the matching message, so a client that applies them to the
// snapshot keeps the same book. The book must have rows, since the position is drawn modulo their
// number.
msg::Depth MarketGenerator::change_row() {
    const bool bid = rng_() % 2 == 0;
    auto& rows = bid ? bids_ : asks_;
    const auto pos = static_cast<std::int32_t>(rng_() % rows.size());
    Row& row = rows[static_cast<std::size_t>(pos)];
    const auto roll = rng_() % 10;
    std::int32_t operation = 1;
    if (roll == 0) {
        // A maker leaves the row: a delete, then the row is re-quoted by another maker later.
        operation = 2;
        // Size 0 marks the row as deleted. It stays in the vector, so positions of the other rows
        // do not shift here.
        row.size = 0;
    } else {
        // A deleted row comes back as an insert (0); a live one is an update (1).
        if (row.size == 0) operation = 0;
        row.size = 100 * (1 + static_cast<std::int64_t>(rng_() % 30));
        row.exchange = kExchanges[rng_() % 8];
        // Priced from the current mid, so rows follow its moves only when they are drawn: a bid at
        // position 4 goes three ticks below.
        row.price =
            round_cents(bid ? mid_ - tick() * (1 + pos / 2) : mid_ + tick() * (1 + pos / 2));
    }
    return msg::Depth{symbol_,   pos,      operation,   bid ? "bid" : "ask",
                      row.price, row.size, row.exchange};
}

msg::Trade MarketGenerator::trade() {
    const bool at_ask = rng_() % 2 == 0;
    const double price = round_cents(at_ask ? mid_ + tick() : mid_ - tick());
    const std::int64_t size = 100 * (1 + static_cast<std::int64_t>(rng_() % 10));
    // Running totals for the volume message, whose vwap is notional_ / volume_.
    volume_ += static_cast<double>(size);
    notional_ += price * static_cast<double>(size);
    // Ten messages make one second: at count 610 the time is 34261 s, or 09:31:01.
    const std::uint64_t t = 34200 + count_ / 10;  // seconds since midnight, from 09:30
    char time[16];
    std::snprintf(time, sizeof time, "%02u:%02u:%02u", static_cast<unsigned>(t / 3600 % 24),
                  static_cast<unsigned>(t / 60 % 60), static_cast<unsigned>(t % 60));
    // The mid walks slowly so the ladder and the tape move.
    if (rng_() % 8 == 0) mid_ = round_cents(mid_ + (at_ask ? tick() : -tick()));
    return msg::Trade{symbol_, time, price, size, kExchanges[rng_() % 8]};
}

L2Message MarketGenerator::next() {
    ++count_;
    // The rarer cases are tested first because the counts overlap: 1000 is a multiple of 500, 40
    // and 10, and gives a band if bands are on.
    if (options_.with_luld && count_ % 500 == 0) return luld_band();
    if (options_.with_trades) {
        // First reached at count 40, after the trades at 10, 20 and 30, so volume_ is not zero in
        // the division.
        if (count_ % 40 == 0) return msg::RtVolume{symbol_, volume_, notional_ / volume_};
        if (count_ % 10 == 0) return trade();
    }
    return change_row();
}

}  // namespace quorvane::devkit
