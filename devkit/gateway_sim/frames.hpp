#pragma once
// The frames the stand-in sends, laid out as the gateway lays them out at server versions 176 to
// 187. The stand-in and our client share the field writer, so the layouts here are checked
// against an independent client of the protocol as well (tools/gateway_sim/check/).
#include "market.hpp"

#include "quorvane/broker/tws/wire.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace quorvane::gateway_sim::frames {

using tws::Bytes;

// The version reply: the version agreed and the connection time ("20261216 18:29:36 UTC").
Bytes hello(int version);
// An error or notice; `id` is the request it answers, or -1.
Bytes error(std::int64_t id, int code, std::string_view text);
Bytes managed_accounts(std::string_view accounts);
Bytes next_valid_id(std::int64_t id);

// What the stand-in knows of a symbol: a few real ones, and a made-up company for the rest.
struct Company {
    std::int64_t con_id = 0;
    std::string long_name;
    std::string industry;
    std::string category;
};
Company company_of(const std::string& symbol);
Bytes contract_data(int version, std::int64_t req_id, const std::string& symbol);
Bytes contract_data_end(std::int64_t req_id);

// A row of market depth: plain, or by market maker with smart depth.
Bytes depth(bool plain, std::int64_t req_id, const DepthChange& change);
// A tick-by-tick "AllLast" trade at `epoch_seconds`.
Bytes last_trade(std::int64_t req_id, std::int64_t epoch_seconds, const TradePrint& trade);
Bytes tick_size(std::int64_t req_id, int tick_type, double size);
Bytes tick_string(std::int64_t req_id, int tick_type, std::string_view value);
// RT Volume (tick 48): "price;size;time_ms;volume;vwap;true" for a trade, and without price and
// size ("...;false") for an update of volume and VWAP alone.
std::string rt_volume_trade(const TradePrint& trade, std::int64_t epoch_ms, double volume,
                            double vwap);
std::string rt_volume_only(std::int64_t epoch_ms, double volume, double vwap);

}  // namespace quorvane::gateway_sim::frames
