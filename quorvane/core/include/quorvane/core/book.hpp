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

// The rows a side may hold: positions from 0 to MAX_BOOK_POSITION. A feed's row outside them is
// skipped (and counted where it enters), so that no peer can grow a book without limit.
inline constexpr std::int32_t MAX_BOOK_POSITION = 9999;
inline bool in_book_bounds(std::int32_t position) {
    return position >= 0 && position <= MAX_BOOK_POSITION;
}
// A price a ladder can show: a finite number whose price key does not saturate (no stock trades
// near a hundred trillion dollars; distinct prices beyond would share one level).
inline constexpr double MAX_BOOK_PRICE = 1e14;
inline bool is_book_price(double price) {
    return price > -MAX_BOOK_PRICE && price < MAX_BOOK_PRICE;  // false for NaN
}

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
