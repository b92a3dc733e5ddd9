#pragma once
#include <iosfwd>
#include <optional>
#include <string>

namespace quorvane::tap {

// One JSON line per envelope on `out`: hex lines from `in`, or the length-prefixed frames of
// `framed_file`. Returns the process exit code (non-zero only when the input cannot be read).
int run_decode(std::istream& in, std::ostream& out, std::ostream& err,
               const std::optional<std::string>& framed_file);

}  // namespace quorvane::tap
