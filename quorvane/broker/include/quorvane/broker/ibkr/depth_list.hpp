#pragma once
// The gateway numbers each side's depth rows as a list: an insert at p pushes the rows from p on
// down by one, a delete at p pulls the rows below it up by one, an update replaces row p. The book
// keeps rows in slots that never move. This step keeps each side's list as the gateway numbers it
// and turns every row change into the slot writes that make the book equal to the list, so a new
// best price moves the old best down instead of overwriting it.
#include "quorvane/core/records.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace quorvane::ibkr {

// A row the list could not take as numbered. Each kind is worth one log line per subscription,
// not one per row: a gateway that numbers rows wrongly does so all day.
enum class RowFault : std::uint8_t {
    None,
    NegativePosition,  // skipped
    InsertPastEnd,     // appended at the end
    UpdatePastEnd,     // appended at the end
    DeletePastEnd,     // nothing to delete
    BeyondRows,        // would grow the side past the rows requested: dropped
};
inline constexpr std::size_t kRowFaultKinds = 6;

class DepthRowList {
  public:
    // At most `rows` a side (the rows requested; at least one).
    explicit DepthRowList(int rows);

    // Takes one gateway row (as converted, its position the gateway's) and appends the slot
    // writes to `out`: updates for every row that moved, then the changed row; a delete for a
    // slot that a removal left empty.
    RowFault apply(const DepthUpdate& row, std::vector<DepthUpdate>& out);

    // Empties both sides, appending a delete for every slot a row has been written to since the
    // last clear: the gateway's reset, or a lost connection whose rows no longer say anything.
    // (Every slot, not just the rows held: writes cut short with their connection may have left
    // one more in the book.)
    void clear(std::vector<DepthUpdate>& out);

    // The log text of a fault, e.g. "insert at 12 past the end of the bid rows; appended".
    std::string describe(RowFault fault, const DepthUpdate& row) const;

    std::size_t size(BookSide side) const;
    std::size_t limit() const { return limit_; }

  private:
    struct Row {
        double price = 0.0;
        std::int64_t size = 0;
        std::string exchange;
    };
    std::vector<Row>& rows_of(BookSide side) { return side == BookSide::Bid ? bids_ : asks_; }
    std::size_t& used_of(BookSide side) { return side == BookSide::Bid ? bids_used_ : asks_used_; }
    static void put(std::vector<DepthUpdate>& out, BookSide side, std::size_t slot, const Row& row);
    static void remove(std::vector<DepthUpdate>& out, BookSide side, std::size_t slot);

    std::size_t limit_;
    std::vector<Row> bids_;
    std::vector<Row> asks_;
    // Slots written since the last clear, per side.
    std::size_t bids_used_ = 0;
    std::size_t asks_used_ = 0;
};

}  // namespace quorvane::ibkr
