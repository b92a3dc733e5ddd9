#pragma once
// quorvane-tap's output: every record a feed hands to the session, one JSON line each, until the
// channels end.
#include "quorvane/feed/channels.hpp"
#include "quorvane/rt/task.hpp"

#include <vector>

namespace quorvane::tap {

// One drain per channel, the depth channel's first. Lines from several drains never interleave.
std::vector<rt::TaskHandle> drain_feed(rt::Executor ex, FeedReceivers rx);

// Blocks (outside the runtime) until every drain has taken what is left and ended, then flushes
// standard output.
void join_drains(rt::Executor ex, std::vector<rt::TaskHandle> drains);

}  // namespace quorvane::tap
