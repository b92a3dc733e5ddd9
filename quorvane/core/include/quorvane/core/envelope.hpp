#pragma once
// The relay's data messages: MessagePack envelopes, each a sequence number and one of seven
// messages, and their decoder.
#include "quorvane/core/records.hpp"
#include "quorvane/core/result.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace quorvane {

// Largest envelope accepted on a length-prefixed QUIC stream; larger lengths are refused unread.
inline constexpr std::uint32_t RELAY_STREAM_MAX_PAYLOAD = 1'000'000;

struct SnapshotEntry {
    std::int32_t position = 0;
    std::string side;
    double price = 0.0;
    std::int64_t size = 0;
    std::string exchange;

    bool operator==(const SnapshotEntry&) const = default;
};

namespace msg {

struct Depth {
    std::string symbol;
    std::int32_t position = 0;
    std::int32_t operation = 0;
    std::string side;
    double price = 0.0;
    std::int64_t size = 0;
    std::string exchange;
    bool operator==(const Depth&) const = default;
};

struct Trade {
    std::string symbol;
    std::string time;
    double price = 0.0;
    std::int64_t size = 0;
    std::string exchange;
    bool operator==(const Trade&) const = default;
};

struct RtVolume {
    std::string symbol;
    double total_volume = 0.0;
    double vwap = 0.0;
    bool operator==(const RtVolume&) const = default;
};

struct ContractInfo {
    std::string symbol;
    std::string long_name;
    std::string industry;
    std::string category;
    bool operator==(const ContractInfo&) const = default;
};

struct Snapshot {
    std::string symbol;
    std::vector<SnapshotEntry> bids;
    std::vector<SnapshotEntry> asks;
    bool operator==(const Snapshot&) const = default;
};

struct DepthStatus {
    std::string symbol;
    std::string message;
    bool operator==(const DepthStatus&) const = default;
};

struct Luld {
    std::string symbol;
    double limit_up = 0.0;
    double limit_down = 0.0;
    std::optional<std::string> indicator;
    bool operator==(const Luld&) const = default;
};

}  // namespace msg

// Alternatives in tag-index order: depth, trade, rt_volume, contract_info, snapshot,
// depth_status, luld.
using L2Message = std::variant<msg::Depth, msg::Trade, msg::RtVolume, msg::ContractInfo,
                               msg::Snapshot, msg::DepthStatus, msg::Luld>;

inline constexpr std::array<std::string_view, 7> L2_MESSAGE_TAGS = {
    "depth", "trade", "rt_volume", "contract_info", "snapshot", "depth_status", "luld"};

inline std::string_view message_tag(const L2Message& m) {
    return L2_MESSAGE_TAGS[m.index()];
}

struct L2Envelope {
    std::uint64_t seq = 0;
    L2Message message;
    bool operator==(const L2Envelope&) const = default;
};

// Decodes one complete envelope. Pure; safe on any thread; a malformed envelope is an error
// whose text names the offending key, tag or value kind.
Result<L2Envelope> decode_envelope(std::span<const std::uint8_t> bytes);


}  // namespace quorvane
