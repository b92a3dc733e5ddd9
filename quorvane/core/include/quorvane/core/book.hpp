#pragma once
// The Level-2 book of one symbol, keyed by row position per side, and its aggregation into a
// price ladder with a per-exchange breakdown.
#include "quorvane/core/records.hpp"

#include <boost/unordered/unordered_flat_map.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quorvane {

// Prices are grouped into ladder levels on multiples of 1 / PRICE_KEY_SCALE.
inline constexpr double PRICE_KEY_SCALE = 10000.0;

struct BookEntry {
    std::string exchange;
    double price = 0.0;
    std::int64_t size = 0;
};

using BookRows = boost::unordered_flat_map<std::int32_t, BookEntry>;

struct AggregatedLevel {
    double price = 0.0;
    std::int64_t total_size = 0;
    std::vector<std::pair<std::string, std::int64_t>> exchanges;  // largest size first
};

// Rows whose price is NaN are kept as received but have no place in a ladder: they are skipped
// by best_bid/best_ask and by aggregate, so one bad row never poisons the display.
struct L2Book {
    std::string symbol;
    BookRows bids;
    BookRows asks;
    std::uint64_t update_count = 0;

    explicit L2Book(std::string symbol_) : symbol(std::move(symbol_)) {}

    std::optional<double> best_bid() const;
    std::optional<double> best_ask() const;

    static std::vector<AggregatedLevel> aggregate(const BookRows& rows, std::size_t depth,
                                                  bool descending);
};

// Sums the displayed sizes (wrapping rather than overflowing on absurd wire sizes).
std::int64_t displayed_total(const std::vector<AggregatedLevel>& levels);

// Saturating, half-away-from-zero price key; NaN gives 0.
std::int64_t price_key(double price);

void apply_update(L2Book& book, DepthUpdate update);

}  // namespace quorvane
