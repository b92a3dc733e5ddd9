#include "quorvane/core/book.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace quorvane {

std::int64_t price_key(double price) {
    const double scaled = std::round(price * PRICE_KEY_SCALE);
    if (std::isnan(scaled)) return 0;
    // 2^63 is exactly representable; anything at or above it saturates.
    constexpr double kLimit = 9223372036854775808.0;
    if (scaled >= kLimit) return std::numeric_limits<std::int64_t>::max();
    if (scaled < -kLimit) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(scaled);
}

void apply_update(L2Book& book, DepthUpdate update) {
    if (update.clear_book) {
        // Not a change the feed sent: the count of updates applied stays as it is.
        book.bids.clear();
        book.asks.clear();
        return;
    }
    // Indexed rather than branched: feeds alternate sides unpredictably.
    BookRows* const sides[2] = {&book.bids, &book.asks};
    BookRows& rows = *sides[static_cast<std::uint8_t>(update.side) != 0];
    const bool upsert = static_cast<std::uint8_t>(update.operation) <= 1 && update.size != 0;
    if (upsert) {
        BookEntry& entry = rows[update.position];
        entry.exchange = std::move(update.exchange);
        entry.price = update.price;
        entry.size = update.size;
    } else {
        rows.erase(update.position);
    }
    ++book.update_count;
}

namespace {

template <class Better>
std::optional<double> best_price(const BookRows& rows, Better better) {
    std::optional<double> best;
    for (const auto& [pos, entry] : rows) {
        if (std::isnan(entry.price)) continue;
        if (!best || better(entry.price, *best)) best = entry.price;
    }
    return best;
}

}  // namespace

std::optional<double> L2Book::best_bid() const {
    return best_price(bids, [](double a, double b) { return a > b; });
}

std::optional<double> L2Book::best_ask() const {
    return best_price(asks, [](double a, double b) { return a < b; });
}

std::int64_t displayed_total(const std::vector<AggregatedLevel>& levels) {
    std::int64_t sum = 0;
    for (const auto& l : levels) {
        sum = static_cast<std::int64_t>(static_cast<std::uint64_t>(sum) +
                                        static_cast<std::uint64_t>(l.total_size));
    }
    return sum;
}

std::vector<AggregatedLevel> L2Book::aggregate(const BookRows& rows, std::size_t depth,
                                               bool descending) {
    std::vector<AggregatedLevel> levels;
    if (depth == 0 || rows.empty()) return levels;

    // First pass: one level per price key, sizes summed, price from the first row visited.
    boost::unordered_flat_map<std::int64_t, std::uint32_t> index;
    index.reserve(rows.size());
    levels.reserve(rows.size());
    for (const auto& [pos, entry] : rows) {
        if (std::isnan(entry.price)) continue;
        auto [it, fresh] =
            index.try_emplace(price_key(entry.price), static_cast<std::uint32_t>(levels.size()));
        if (fresh) levels.push_back(AggregatedLevel{entry.price, 0, {}});
        // Sizes come from the wire: sum with wrap-around rather than undefined overflow.
        auto& total = levels[it->second].total_size;
        total = static_cast<std::int64_t>(static_cast<std::uint64_t>(total) +
                                          static_cast<std::uint64_t>(entry.size));
    }

    // Distinct keys never share a price, so ordering by price alone is total and an unstable
    // selection of the kept levels gives the same ladder as a stable sort would.
    const std::size_t keep = std::min(depth, levels.size());
    auto by_price = [descending](const AggregatedLevel& a, const AggregatedLevel& b) {
        return descending ? a.price > b.price : a.price < b.price;
    };
    std::partial_sort(levels.begin(), levels.begin() + static_cast<std::ptrdiff_t>(keep),
                      levels.end(), by_price);
    levels.resize(keep);

    // Second pass, in the same visiting order: exchange pairs only for the levels kept, so a
    // deep book does not pay for string copies that the ladder drops.
    index.clear();
    for (std::uint32_t i = 0; i < levels.size(); ++i) index.emplace(price_key(levels[i].price), i);
    for (const auto& [pos, entry] : rows) {
        if (std::isnan(entry.price)) continue;
        auto it = index.find(price_key(entry.price));
        if (it != index.end())
            levels[it->second].exchanges.emplace_back(entry.exchange, entry.size);
    }
    // A level holds a handful of rows: a stable insertion sort, without the buffer that
    // std::stable_sort allocates for every level.
    for (auto& level : levels) {
        auto& ex = level.exchanges;
        for (std::size_t i = 1; i < ex.size(); ++i) {
            auto moving = std::move(ex[i]);
            std::size_t j = i;
            for (; j > 0 && ex[j - 1].second < moving.second; --j) ex[j] = std::move(ex[j - 1]);
            ex[j] = std::move(moving);
        }
    }
    return levels;
}

}  // namespace quorvane
