#pragma once
// Envelope sequence numbers: a gap is reported, never acted on.
#include "quorvane/core/protocol.hpp"

#include <cstdint>

namespace quorvane {

// Warns of a gap in envelope sequence numbers and makes `seq` the new reference (a smaller or
// repeated one is accepted silently; 0 makes the next envelope start afresh). The warning is the
// transport's client's line, under its log target.
void track_sequence(std::uint64_t seq, std::uint64_t& last_seq, FeedProtocol transport);

}  // namespace quorvane
