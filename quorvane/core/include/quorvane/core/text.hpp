#pragma once
// Text that came from a peer (a relay, a gateway, a recording) made safe where it enters: valid
// UTF-8 with no control characters, so that nothing a peer sends can break a JSON event, move a
// terminal's cursor, or hide in a log line.
#include <cstddef>
#include <string>
#include <string_view>

namespace quorvane {

// Strict UTF-8 check (no overlongs, no surrogates, nothing past U+10FFFF).
bool valid_utf8(std::string_view s);

// Valid UTF-8 with every invalid byte replaced by U+FFFD and every control character (C0, DEL,
// C1) removed. Clean text comes back unchanged.
std::string clean_text(std::string_view s);
bool is_clean_text(std::string_view s);
// The same, in place, without a copy when the text is clean already (nearly always).
void clean_in_place(std::string& s);

// The longest peer text a log line carries.
inline constexpr std::size_t LOG_TEXT_MAX = 512;

// A peer's text as a log line shows it: control characters and invalid bytes escaped (\x1b,
// \xff), cut at `max` bytes with the whole length said ("… (10485760 bytes)").
std::string log_text(std::string_view s, std::size_t max = LOG_TEXT_MAX);

}  // namespace quorvane
