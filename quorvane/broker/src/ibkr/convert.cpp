/*
 * Turns decoded gateway messages into the updates the rest of the broker code consumes. The
 * functions keep no state, so the result depends only on the message. Depth rows are checked and
 * can be refused with an error, trades are converted as they come, and volume ticks give nullopt
 * when the tick is of another type or its text cannot be used. Sizes of depth rows and trades both
 * go through to_shares, which keeps odd floating-point values from reaching an integer cast.
 */
#include "quorvane/broker/ibkr/convert.hpp"

#include "quorvane/core/book.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <limits>

namespace quorvane::ibkr {

namespace {

constexpr int kVolumeTick = 8;
constexpr int kRtVolumeTick = 48;
constexpr int kBrokerBidSide = 1;

}  // namespace

// Drops the fraction towards zero, so 99.9 gives 99 and -0.5 gives 0. NaN must be caught first: it
// fails both range comparisons and would reach the cast, which is undefined for it.
std::int64_t to_shares(double size) {
    if (std::isnan(size)) return 0;
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
    // 2^63 is exactly representable; anything at or beyond it saturates.
    if (size >= 9223372036854775808.0) return kMax;
    if (size <= -9223372036854775808.0) return kMin;
    return static_cast<std::int64_t>(std::trunc(size));
}

namespace {

bool fits_int32(std::int64_t v) {
    return v >= std::numeric_limits<std::int32_t>::min() &&
           v <= std::numeric_limits<std::int32_t>::max();
}

}  // namespace

Result<DepthUpdate> to_depth_update(const tws::msg::DepthRow& row) {
    // The range check comes before any narrowing, because a cast would wrap silently: position
    // 4294967296 (2^32) would turn into 0 and pass for the top row. The first field out of range
    // is the one named in the error.
    for (const auto& [name, value] :
         {std::pair<const char*, std::int64_t>{"position", row.position},
          {"operation", row.operation},
          {"side", row.side}}) {
        if (!fits_int32(value))
            return make_error(fmt::format("{} {} is beyond the 32-bit range", name, value));
    }
    if (!is_book_price(row.price))
        return make_error(fmt::format("price {} is not a price the book can hold", row.price));
    DepthUpdate u;
    u.position = static_cast<std::int32_t>(row.position);
    // Every side code other than kBrokerBidSide is taken as the ask side.
    u.side = row.side == kBrokerBidSide ? BookSide::Bid : BookSide::Ask;
    u.operation = depth_operation_from_code(row.operation);
    u.price = row.price;
    u.size = to_shares(row.size);
    u.exchange = row.market_maker.value_or("");
    return u;
}

std::string utc_time_of_day(std::int64_t epoch_seconds) {
    constexpr std::int64_t kDay = 86'400;
    // The remainder of a negative number is negative in C++, hence the added day and second
    // remainder: -1 becomes 86399, printed as 23:59:59. For 90061 the result is 3661, or 01:01:01.
    const std::int64_t s = ((epoch_seconds % kDay) + kDay) % kDay;
    return fmt::format("{:02}:{:02}:{:02}", s / 3600, (s / 60) % 60, s % 60);
}

TradeUpdate to_trade_update(const tws::msg::Trade& trade) {
    return TradeUpdate{utc_time_of_day(trade.time), trade.price, to_shares(trade.size),
                       trade.exchange};
}

std::optional<RtVolumeUpdate> to_rt_volume(const tws::msg::TickSize& tick) {
    if (tick.tick_type != kVolumeTick) return std::nullopt;
    // Each overload fills one of the two values and leaves the other at 0.0.
    return RtVolumeUpdate{std::isnan(tick.size) ? 0.0 : tick.size, 0.0};
}

std::optional<RtVolumeUpdate> to_rt_volume(const tws::msg::TickString& tick) {
    if (tick.tick_type != kRtVolumeTick) return std::nullopt;
    // Walks the semicolon-separated fields and keeps the fifth: "a;b;c;d;12.5;f" yields 12.5. The
    // last field has no semicolon after it, so substr with npos takes all that remains.
    std::string_view rest = tick.value;
    std::string_view fifth;
    int fields = 0;
    for (;;) {
        const auto semi = rest.find(';');
        const auto field = rest.substr(0, semi);
        if (++fields == 5) fifth = field;
        if (semi == std::string_view::npos) break;
        rest.remove_prefix(semi + 1);
    }
    if (fields < 5 || fifth.empty()) return std::nullopt;
    double vwap = 0;
    const auto [end, ec] = std::from_chars(fifth.data(), fifth.data() + fifth.size(), vwap);
    // The number must fill the whole field; for "12.5x" parsing stops at the x and the tick is
    // refused.
    if (ec != std::errc() || end != fifth.data() + fifth.size()) return std::nullopt;
    return RtVolumeUpdate{0.0, vwap};
}

}  // namespace quorvane::ibkr
