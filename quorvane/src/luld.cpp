/*
 * Copies a message's upper and lower limits into a LuldUpdate.
 */
#include "quorvane/luld.hpp"

namespace quorvane::luld {

LuldUpdate from_message(const msg::Luld& m) {
    return LuldUpdate{m.limit_up, m.limit_down};
}

}  // namespace quorvane::luld
