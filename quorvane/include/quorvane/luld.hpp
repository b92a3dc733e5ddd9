#pragma once
// The LULD price band as handed to the session: band values only, no symbol or indicator.
#include "quorvane/l2_types.hpp"

namespace quorvane {

struct LuldUpdate {
    double limit_up = 0.0;
    double limit_down = 0.0;
    bool operator==(const LuldUpdate&) const = default;
};

namespace luld {
LuldUpdate from_message(const msg::Luld& m);
}

}  // namespace quorvane
