/*
 * Turns integer codes and side texts into enums without failing: unknown codes become Update, and
 * non-"bid" sides Ask.
 */
#include "quorvane/core/records.hpp"

namespace quorvane {

DepthOperation depth_operation_from_code(std::int64_t code) {
    if (code == 0) return DepthOperation::Insert;
    if (code == 2) return DepthOperation::Delete;
    return DepthOperation::Update;
}

BookSide book_side_from_text(std::string_view side) {
    return side == "bid" ? BookSide::Bid : BookSide::Ask;
}

}  // namespace quorvane
