#pragma once
// Broker market data into the records every feed hands to the session.
#include "quorvane/broker/tws/messages.hpp"
#include "quorvane/core/records.hpp"
#include "quorvane/core/result.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace quorvane::ibkr {

// Broker sizes are decimals: truncated toward zero into whole shares, saturating at the limits of
// the integer; an unset (NaN) size is 0.
std::int64_t to_shares(double size);

// A plain row has no exchange; side 1 is the bid, any other the ask; operation 0 inserts, 2
// deletes, any other updates. A position, side or operation beyond the 32-bit range, or a price
// the book cannot hold (not a finite number, or beyond any price), is refused with the reason:
// such a row is skipped, never wrapped into another.
Result<DepthUpdate> to_depth_update(const tws::msg::DepthRow& row);

// The trade's time of day in UTC as hh:mm:ss.
std::string utc_time_of_day(std::int64_t epoch_seconds);
TradeUpdate to_trade_update(const tws::msg::Trade& trade);

// The volume tick (type 8) gives the day's volume; every other size tick gives nothing.
std::optional<RtVolumeUpdate> to_rt_volume(const tws::msg::TickSize& tick);
// The RT Volume tick (type 48) gives the VWAP, its fifth ';'-separated field, when there are at
// least five fields and the fifth is a number; anything else gives nothing.
std::optional<RtVolumeUpdate> to_rt_volume(const tws::msg::TickString& tick);

}  // namespace quorvane::ibkr
