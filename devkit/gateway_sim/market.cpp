#include "market.hpp"

#include <algorithm>
#include <cstdlib>

namespace quorvane::gateway_sim {

namespace {

constexpr const char* kMakers[] = {"NSDQ", "ARCA", "EDGX", "BATS", "IEX", "MEMX", "NYSE", "CDRG"};
constexpr std::int64_t kMidTicks = 18725;  // 187.25
constexpr int kBid = 1;
constexpr int kAsk = 0;

double price_of(std::int64_t ticks) {
    return static_cast<double>(ticks) / 100.0;
}

}  // namespace

GatewayMarket::GatewayMarket(std::uint64_t seed, int rows, bool with_trades)
    : rows_(static_cast<std::size_t>(std::max(rows, 1))), with_trades_(with_trades), rng_(seed) {
    // Two makers to a price now and then, so ladders show more than one exchange per level.
    for (std::size_t i = 0; i < rows_; ++i) {
        const auto step = static_cast<std::int64_t>(i / 2);
        bids_.push_back({kMidTicks - 1 - step, random_size(), random_maker()});
        asks_.push_back({kMidTicks + 1 + step, random_size(), random_maker()});
    }
}

const char* GatewayMarket::random_maker() {
    return kMakers[rng_() % std::size(kMakers)];
}

DepthChange GatewayMarket::change(int side, int position, int operation, const Row& row) const {
    return DepthChange{position, operation, side, price_of(row.ticks), row.size, row.maker};
}

std::vector<DepthChange> GatewayMarket::snapshot() const {
    std::vector<DepthChange> out;
    for (std::size_t i = 0; i < bids_.size(); ++i)
        out.push_back(change(kBid, static_cast<int>(i), 0, bids_[i]));
    for (std::size_t i = 0; i < asks_.size(); ++i)
        out.push_back(change(kAsk, static_cast<int>(i), 0, asks_[i]));
    return out;
}

DepthBook GatewayMarket::book() const {
    DepthBook b;
    for (const auto& r : bids_) b.bids.push_back({price_of(r.ticks), r.size, r.maker});
    for (const auto& r : asks_) b.asks.push_back({price_of(r.ticks), r.size, r.maker});
    return b;
}

DepthChange GatewayMarket::insert(int side) {
    auto& rows = side_rows(side);
    const auto& other = side_rows(side == kBid ? kAsk : kBid);
    const bool bid = side == kBid;
    std::int64_t ticks = 0;
    if (rows.empty()) {
        ticks = other.empty() ? kMidTicks + (bid ? -1 : 1) : other[0].ticks + (bid ? -1 : 1);
    } else {
        // Mostly at or behind the best price, now and then one tick better; a spread that has
        // opened up is closed again by half of the quotes, as makers step in to it.
        const bool wide = !other.empty() && std::abs(other[0].ticks - rows[0].ticks) > 2;
        const auto offset =
            wide && rng_() % 2 == 0 ? -1 : static_cast<std::int64_t>(rng_() % (rows_ / 2 + 2)) - 1;
        ticks = bid ? rows[0].ticks - offset : rows[0].ticks + offset;
    }
    // Never at or through the other side's best: the book is never locked or crossed.
    if (!other.empty()) {
        if (bid) ticks = std::min(ticks, other[0].ticks - 1);
        if (!bid) ticks = std::max(ticks, other[0].ticks + 1);
    }
    // After the rows of the same price, so that each side stays in price order.
    const auto at = bid ? std::find_if(rows.begin(), rows.end(),
                                       [ticks](const Row& r) { return r.ticks < ticks; })
                        : std::find_if(rows.begin(), rows.end(),
                                       [ticks](const Row& r) { return r.ticks > ticks; });
    const auto position = static_cast<std::size_t>(at - rows.begin());
    if (position >= rows_) return update(side);  // worse than every row kept
    rows.insert(at, Row{ticks, random_size(), random_maker()});
    // The row pushed past the last requested one is gone, without a word: as the gateway does.
    if (rows.size() > rows_) rows.pop_back();
    return change(side, static_cast<int>(position), 0, rows[position]);
}

DepthChange GatewayMarket::update(int side) {
    auto& rows = side_rows(side);
    if (rows.empty()) return insert(side);
    const auto position = rng_() % rows.size();
    rows[position].size = random_size();
    return change(side, static_cast<int>(position), 1, rows[position]);
}

DepthChange GatewayMarket::remove(int side, std::size_t position) {
    auto& rows = side_rows(side);
    const Row gone = rows[position];
    rows.erase(rows.begin() + static_cast<std::ptrdiff_t>(position));
    return change(side, static_cast<int>(position), 2, gone);
}

TradePrint GatewayMarket::trade() {
    const bool at_ask = rng_() % 2 == 0;
    const int side = at_ask ? kAsk : kBid;
    auto& rows = side_rows(side);
    const std::int64_t ticks = rows.empty() ? kMidTicks : rows[0].ticks;
    const std::int64_t size = 100 * (1 + static_cast<std::int64_t>(rng_() % 10));
    volume_ += static_cast<double>(size);
    notional_ += price_of(ticks) * static_cast<double>(size);
    // A third of the prints take the best row out, which is how the prices move.
    if (rows.size() > 1 && rng_() % 3 == 0) queued_.push_back(remove(side, 0));
    return TradePrint{price_of(ticks), size, random_maker()};
}

MarketEvent GatewayMarket::next() {
    if (!queued_.empty()) {
        MarketEvent e = std::move(queued_.front());
        queued_.pop_front();
        return e;
    }
    if (++count_ % 10 == 0 && with_trades_) return trade();
    const int side = rng_() % 2 == 0 ? kBid : kAsk;
    auto& rows = side_rows(side);
    const auto roll = rng_() % 100;
    if (rows.size() < rows_ / 2 + 1) return insert(side);  // refill a thin side
    if (roll < 55) return update(side);
    if (roll < 80) return insert(side);
    return remove(side, rng_() % rows.size());
}

}  // namespace quorvane::gateway_sim
