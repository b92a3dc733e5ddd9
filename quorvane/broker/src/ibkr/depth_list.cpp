/*
 * Keeps the bid and ask rows of a depth stream as two position-ordered lists and translates each
 * incoming row operation into writes to fixed slots. An insert or delete shifts rows in the list,
 * so apply emits an update for each slot whose row moved, and the receiver never has to shift
 * anything itself. Each side holds at most limit_ rows, and a separate count remembers how many
 * slots have been filled since the last clear. Callers pass updates in arrival order and forward
 * the emitted records in the order given, or the receiver's slots drift from the lists.
 */
#include "quorvane/broker/ibkr/depth_list.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace quorvane::ibkr {

namespace {

const char* side_text(BookSide side) {
    return side == BookSide::Bid ? "bid" : "ask";
}

const char* operation_text(DepthOperation op) {
    switch (op) {
        case DepthOperation::Insert:
            return "insert";
        case DepthOperation::Update:
            return "update";
        case DepthOperation::Delete:
            break;
    }
    return "delete";
}

}  // namespace

// Takes the update as it was passed to apply, so the text shows the position the sender asked for
// and not the slot apply settled on. RowFault::None gives an empty string.
std::string DepthRowList::describe(RowFault fault, const DepthUpdate& row) const {
    const auto op = operation_text(row.operation);
    const auto side = side_text(row.side);
    switch (fault) {
        case RowFault::None:
            break;
        case RowFault::NegativePosition:
            return fmt::format("{} at negative position {} on the {} side; skipped", op,
                               row.position, side);
        case RowFault::InsertPastEnd:
        case RowFault::UpdatePastEnd:
            return fmt::format("{} at {} past the end of the {} rows; appended", op, row.position,
                               side);
        case RowFault::DeletePastEnd:
            return fmt::format("delete at {} past the end of the {} rows; nothing removed",
                               row.position, side);
        case RowFault::BeyondRows:
            return fmt::format("{} at {} beyond the {} {} rows requested; dropped", op,
                               row.position, limit_, side);
    }
    return {};
}

// At least one row is kept even when zero or a negative count is asked for. The extra reserved
// place covers an insert into a full side, which holds limit_ + 1 rows until the last is popped.
DepthRowList::DepthRowList(int rows) : limit_(static_cast<std::size_t>(std::max(rows, 1))) {
    bids_.reserve(limit_ + 1);
    asks_.reserve(limit_ + 1);
}

std::size_t DepthRowList::size(BookSide side) const {
    return side == BookSide::Bid ? bids_.size() : asks_.size();
}

void DepthRowList::put(std::vector<DepthUpdate>& out, BookSide side, std::size_t slot,
                       const Row& row) {
    // Insert and update are the same write for a slot; update says that nothing moves there.
    out.push_back(DepthUpdate{static_cast<std::int32_t>(slot), side, DepthOperation::Update,
                              row.price, row.size, row.exchange});
}

void DepthRowList::remove(std::vector<DepthUpdate>& out, BookSide side, std::size_t slot) {
    out.push_back(
        DepthUpdate{static_cast<std::int32_t>(slot), side, DepthOperation::Delete, 0.0, 0, {}});
}

// Appends to out without clearing it. A fault does not always mean the row was ignored:
// InsertPastEnd and UpdatePastEnd still add it at the end, while NegativePosition, DeletePastEnd
// and BeyondRows leave both the rows and out untouched.
RowFault DepthRowList::apply(const DepthUpdate& update, std::vector<DepthUpdate>& out) {
    if (update.position < 0) return RowFault::NegativePosition;
    auto& rows = rows_of(update.side);
    const auto n = rows.size();
    auto p = static_cast<std::size_t>(update.position);
    RowFault fault = RowFault::None;
    if (update.clear_book) {  // never a gateway's: its reset is error 317
        clear(out);
        return fault;
    }
    switch (update.operation) {
        case DepthOperation::Delete: {
            if (p >= n) return RowFault::DeletePastEnd;
            rows.erase(rows.begin() + static_cast<std::ptrdiff_t>(p));
            // With rows A B C, deleting position 1 writes C to slot 1 and then deletes slot 2, the
            // one left empty. The size is read after the erase, so it names that slot.
            for (std::size_t i = p; i < rows.size(); ++i) put(out, update.side, i, rows[i]);
            remove(out, update.side, rows.size());
            return fault;
        }
        case DepthOperation::Update:
            if (p < n) {
                rows[p] = Row{update.price, update.size, update.exchange};
                put(out, update.side, p, rows[p]);
                return fault;
            }
            fault = RowFault::UpdatePastEnd;  // there is no row p to update
            p = n;
            break;
        case DepthOperation::Insert:
            if (p > n) {
                fault = RowFault::InsertPastEnd;
                p = n;
            }
            // Here p is at most n, which the insert below needs for a valid iterator.
            break;
    }
    // An insert (or an update that appends): the row at p and everything below it moves down,
    // and the row pushed past the last requested one is gone, as the gateway drops it.
    if (p >= limit_) return RowFault::BeyondRows;
    // With a limit of 3 and rows A B C, inserting X at 1 gives A X B C, and C is popped. Slot 2 is
    // then written with B and slot 1 with X.
    rows.insert(rows.begin() + static_cast<std::ptrdiff_t>(p),
                Row{update.price, update.size, update.exchange});
    if (rows.size() > limit_) rows.pop_back();
    // This count only grows here; a delete does not lower it, so it can exceed the number of rows
    // held.
    auto& used = used_of(update.side);
    used = std::max(used, rows.size());
    for (std::size_t i = p + 1; i < rows.size(); ++i) put(out, update.side, i, rows[i]);
    // The new row goes out last, so the row it displaced from slot p has already been written to
    // its new slot.
    put(out, update.side, p, rows[p]);
    return fault;
}

// Deletes every slot used since the last clear, including ones already emptied by single deletes;
// a second call in a row emits nothing. The slot numbers rise, which suits only a receiver with
// fixed slots: one that moved rows up after each delete would skip rows.
void DepthRowList::clear(std::vector<DepthUpdate>& out) {
    for (const BookSide side : {BookSide::Bid, BookSide::Ask}) {
        auto& used = used_of(side);
        for (std::size_t i = 0; i < used; ++i) remove(out, side, i);
        used = 0;
        rows_of(side).clear();
    }
}

}  // namespace quorvane::ibkr
