/*
 * Splits byte strings into valid UTF-8 characters, control characters and invalid bytes, then
 * builds checking, cleaning and log escaping on that split. scan walks the input once and hands
 * each piece to a sink, so those three differ only in what their sinks do. sequence_length alone
 * judges validity, for scan and valid_utf8 alike.
 */
#include "quorvane/core/text.hpp"

#include <fmt/format.h>

namespace quorvane {

namespace {

// The length of the valid UTF-8 sequence at p, or 0 when the bytes there are not one.
std::size_t sequence_length(const unsigned char* p, const unsigned char* end) {
    // Callers must pass p < end, since the lead byte is read before any length check.
    const unsigned char c = *p;
    if (c < 0x80) return 1;
    std::size_t len = 0;
    // These bounds apply to the second byte alone; later bytes take the full 0x80..0xbf range.
    unsigned lo = 0x80;
    unsigned hi = 0xbf;
    if (c >= 0xc2 && c <= 0xdf) {
        len = 2;
    } else if (c >= 0xe0 && c <= 0xef) {
        len = 3;
        if (c == 0xe0) lo = 0xa0;  // no overlongs
        if (c == 0xed) hi = 0x9f;  // no surrogates
    } else if (c >= 0xf0 && c <= 0xf4) {
        len = 4;
        if (c == 0xf0) lo = 0x90;
        if (c == 0xf4) hi = 0x8f;  // nothing past U+10FFFF
    } else {
        // Reached by stray continuation bytes, by 0xc0 and 0xc1, which could only start overlong
        // forms, and by 0xf5 and above.
        return 0;
    }
    // Has to come before p[1] is read, as the sequence may be cut off by the end of the input.
    if (static_cast<std::size_t>(end - p) < len) return 0;
    if (p[1] < lo || p[1] > hi) return 0;
    for (std::size_t k = 2; k < len; ++k) {
        if (p[k] < 0x80 || p[k] > 0xbf) return 0;
    }
    return len;
}

// C0 controls and DEL as one byte, C1 controls (U+0080..U+009F) as their two-byte form.
bool is_control(const unsigned char* p, std::size_t len) {
    if (len == 1) return *p < 0x20 || *p == 0x7f;
    return len == 2 && p[0] == 0xc2 && p[1] < 0xa0;
}

template <class Sink>
void scan(std::string_view s, Sink&& sink) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const auto* end = p + s.size();
    while (p < end) {
        const std::size_t len = sequence_length(p, end);
        if (len == 0) {
            sink.invalid(*p);
            // Moving one byte lets the scan pick up again at the next lead byte, so a cut-off E2
            // 82 gives two invalid calls.
            ++p;
            continue;
        }
        if (is_control(p, len)) {
            sink.control(p, len);
        } else {
            sink.text(p, len);
        }
        p += len;
    }
}

}  // namespace

bool valid_utf8(std::string_view s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const auto* end = p + s.size();
    while (p < end) {
        const std::size_t len = sequence_length(p, end);
        if (len == 0) return false;
        p += len;
    }
    return true;
}

bool is_clean_text(std::string_view s) {
    struct {
        bool clean = true;
        void invalid(unsigned char) { clean = false; }
        void control(const unsigned char*, std::size_t) { clean = false; }
        void text(const unsigned char*, std::size_t) {}
    } check;
    scan(s, check);
    return check.clean;
}

// An invalid byte becomes the three bytes of U+FFFD, so the result can outgrow the reserve;
// controls, tabs and newlines included, are dropped.
std::string clean_text(std::string_view s) {
    struct {
        std::string out;
        void invalid(unsigned char) { out += "\xEF\xBF\xBD"; }
        void control(const unsigned char*, std::size_t) {}
        void text(const unsigned char* p, std::size_t len) {
            out.append(reinterpret_cast<const char*>(p), len);
        }
    } cleaner;
    cleaner.out.reserve(s.size());
    scan(s, cleaner);
    return std::move(cleaner.out);
}

void clean_in_place(std::string& s) {
    if (!is_clean_text(s)) s = clean_text(s);
}

// max counts input bytes, not output: an escaped byte takes four characters, and the suffix comes
// on top.
std::string log_text(std::string_view s, std::size_t max) {
    struct {
        std::string out;
        void escape(unsigned char b) { fmt::format_to(std::back_inserter(out), "\\x{:02x}", b); }
        void invalid(unsigned char b) { escape(b); }
        void control(const unsigned char* p, std::size_t len) {
            for (std::size_t i = 0; i < len; ++i) escape(p[i]);
        }
        void text(const unsigned char* p, std::size_t len) {
            out.append(reinterpret_cast<const char*>(p), len);
        }
    } escaper;
    // Cut on a character's boundary, before escaping: the byte count said is the peer's own.
    std::string_view kept = s;
    if (kept.size() > max) {
        // At most three bytes back: a run of stray continuation bytes is cut where it stands.
        std::size_t cut = max;
        // s[cut] is the first byte dropped, and a continuation byte there means a split character.
        // For C3 A9 with max 1, the cut moves back to 0.
        for (int back = 0;
             back < 3 && cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xc0) == 0x80; ++back)
            --cut;
        kept = s.substr(0, cut);
    }
    scan(kept, escaper);
    if (kept.size() < s.size())
        fmt::format_to(std::back_inserter(escaper.out), "\u2026 ({} bytes)", s.size());
    return std::move(escaper.out);
}

}  // namespace quorvane
