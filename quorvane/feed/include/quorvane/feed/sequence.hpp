#pragma once
// Envelope sequence numbers: a gap is reported, never acted on.
#include <cstdint>

namespace quorvane {

enum class FeedTransport { WebSocket, Quic };

// Warns of a gap in envelope sequence numbers and makes `seq` the new reference (a smaller or
// repeated one is accepted silently; 0 makes the next envelope start afresh).
void track_sequence(std::uint64_t seq, std::uint64_t& last_seq, FeedTransport transport);

}  // namespace quorvane
