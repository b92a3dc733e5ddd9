#pragma once
// The records a feed hands to the session, one per channel: book row changes, prints, volume
// and VWAP, company details, LULD bands. Plain values, moved through bounded channels.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane {

enum class BookSide : std::uint8_t { Bid = 0, Ask = 1 };
enum class DepthOperation : std::uint8_t { Insert = 0, Update = 1, Delete = 2 };

// Maps a source's operation code: 0 inserts, 2 deletes, anything else updates.
DepthOperation depth_operation_from_code(std::int64_t code);
// "bid" exactly is the bid side; every other text is the ask side.
BookSide book_side_from_text(std::string_view side);

// One change of one book row.
struct DepthUpdate {
    std::int32_t position = 0;
    BookSide side = BookSide::Bid;
    DepthOperation operation = DepthOperation::Insert;
    double price = 0.0;
    std::int64_t size = 0;
    std::string exchange;
    // Ours, never a source's: the whole book (both sides) is emptied, and nothing else done. It
    // goes before the rows of a new connection and of a resync's snapshot, so that no row outlives
    // what it came from.
    bool clear_book = false;

    bool operator==(const DepthUpdate&) const = default;

    static DepthUpdate clear() {
        DepthUpdate u;
        u.clear_book = true;
        return u;
    }
};

struct TradeUpdate {
    std::string time;
    double price = 0.0;
    std::int64_t size = 0;
    std::string exchange;
    bool operator==(const TradeUpdate&) const = default;
};

struct RtVolumeUpdate {
    double total_volume = 0.0;
    double vwap = 0.0;
    bool operator==(const RtVolumeUpdate&) const = default;
};

// Company details as the company-info channel carries them: always a present value from the
// relay; the empty option exists for feeds that learned nothing.
struct CompanyInfo {
    std::string long_name;
    std::string industry;
    std::string category;
    bool operator==(const CompanyInfo&) const = default;
};
using CompanyInfoUpdate = std::optional<CompanyInfo>;

// The LULD price band: band values only, no symbol or indicator.
struct LuldUpdate {
    double limit_up = 0.0;
    double limit_down = 0.0;
    bool operator==(const LuldUpdate&) const = default;
};

}  // namespace quorvane
