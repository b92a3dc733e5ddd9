/*
 * Turns one market-data message into the MessagePack bytes a relay sends, and can put a length in
 * front of them for transports without message boundaries. Each envelope becomes a single flat
 * map: seq and type come first, then symbol, then the fields of the message type held in the
 * variant. The writer only appends, and map and array sizes go out before their contents, so each
 * declared count must match what is written after it.
 */
#include "quorvane/devkit/envelope_encoder.hpp"

#include "quorvane/devkit/msgpack_writer.hpp"

#include <algorithm>
#include <type_traits>

namespace quorvane::devkit {
namespace {

// A row is an array without keys, so the order of its five values is the format: position, side,
// price, size, exchange.
void write_row(MsgpackWriter& w, const SnapshotEntry& row) {
    w.array(5).sint(row.position).str(row.side).f64(row.price).sint(row.size).str(row.exchange);
}

void write_rows(MsgpackWriter& w, const std::vector<SnapshotEntry>& rows) {
    w.array(static_cast<std::uint32_t>(rows.size()));
    for (const auto& row : rows) write_row(w, row);
}

}  // namespace

std::vector<std::uint8_t> encode_envelope(const L2Envelope& env) {
    MsgpackWriter w;
    std::visit(
        [&](const auto& m) {
            using M = std::decay_t<decltype(m)>;
            // Opens the map and writes the three keys shared by all types. fields counts symbol
            // and the type's own keys; the 2 added are seq and type. Depth passes 7 and gets a map
            // of 9. Adding a field to a branch means raising its number too.
            auto head = [&](std::uint32_t fields) {
                w.map(fields + 2)
                    .str("seq")
                    .uint(env.seq)
                    .str("type")
                    .str(message_tag(env.message));
                w.str("symbol").str(m.symbol);
            };
            if constexpr (std::is_same_v<M, msg::Depth>) {
                head(7);
                w.str("position").sint(m.position).str("operation").sint(m.operation);
                w.str("side").str(m.side).str("price").f64(m.price).str("size").sint(m.size);
                w.str("exchange").str(m.exchange);
            } else if constexpr (std::is_same_v<M, msg::Trade>) {
                head(5);
                w.str("time").str(m.time).str("price").f64(m.price).str("size").sint(m.size);
                w.str("exchange").str(m.exchange);
            } else if constexpr (std::is_same_v<M, msg::RtVolume>) {
                head(3);
                w.str("total_volume").f64(m.total_volume).str("vwap").f64(m.vwap);
            } else if constexpr (std::is_same_v<M, msg::ContractInfo>) {
                head(4);
                w.str("long_name").str(m.long_name).str("industry").str(m.industry);
                w.str("category").str(m.category);
            } else if constexpr (std::is_same_v<M, msg::Snapshot>) {
                head(3);
                w.str("bids");
                write_rows(w, m.bids);
                w.str("asks");
                write_rows(w, m.asks);
            } else if constexpr (std::is_same_v<M, msg::DepthStatus>) {
                head(2);
                w.str("message").str(m.message);
            } else {
                // Takes whatever type the tests above leave, so a new variant type needs its own
                // branch before this one.
                head(4);
                w.str("limit_up").f64(m.limit_up).str("limit_down").f64(m.limit_down);
                w.str("indicator");
                if (m.indicator) {
                    w.str(*m.indicator);
                } else {
                    // The key is already counted and written, so a missing indicator still needs a
                    // value.
                    w.nil();
                }
            }
        },
        env.message);
    return w.take();
}

// Puts the size in four bytes, highest first, before the envelope: 300 bytes get the prefix 0, 0,
// 1, 44 and make 304. The prefix does not count itself, and the size must fit in 32 bits.
std::vector<std::uint8_t> frame_for_stream(const std::vector<std::uint8_t>& envelope) {
    const auto n = static_cast<std::uint32_t>(envelope.size());
    std::vector<std::uint8_t> out(4 + envelope.size());
    out[0] = static_cast<std::uint8_t>(n >> 24);
    out[1] = static_cast<std::uint8_t>(n >> 16);
    out[2] = static_cast<std::uint8_t>(n >> 8);
    out[3] = static_cast<std::uint8_t>(n);
    std::copy(envelope.begin(), envelope.end(), out.begin() + 4);
    return out;
}

}  // namespace quorvane::devkit
