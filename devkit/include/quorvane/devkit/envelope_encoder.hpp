#pragma once
// Encodes relay envelopes the way the relay does: one flat map holding seq, type and the
// message's fields by name.
#include "quorvane/core/envelope.hpp"

#include <cstdint>
#include <vector>

namespace quorvane::devkit {

std::vector<std::uint8_t> encode_envelope(const L2Envelope& env);

// The QUIC stream framing: a 4-byte big-endian length, then the envelope.
std::vector<std::uint8_t> frame_for_stream(const std::vector<std::uint8_t>& envelope);

}  // namespace quorvane::devkit
