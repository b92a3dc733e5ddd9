#pragma once
#include <iosfwd>
#include <string>

namespace quorvane::tap {

// The recording's header as a JSON line, then one JSON line per entry with its time offset
// ("offset_us"): envelopes decoded, texts as they came. Exit code 1 for a file that is not a
// recording, or one cut short (after the entries before the cut).
int run_decode_recording(const std::string& path, std::ostream& out, std::ostream& err);

}  // namespace quorvane::tap
