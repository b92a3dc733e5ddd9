/*
 * Encodes and decodes the gateway's wire format: NUL-terminated text fields inside frames that
 * start with a four-byte big-endian length. MessageWriter gathers fields in payload_, and frame()
 * puts the length in front. Incoming bytes go to FrameReader, where feed() appends what a socket
 * read brought and next() cuts off one whole payload at a time. FieldReader then walks that
 * payload; its typed reads all go through raw(), which moves rest_ past the field before it is
 * parsed, so a field that fails to parse is still consumed.
 */
#include "quorvane/broker/tws/wire.hpp"

#include "quorvane/core/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

namespace quorvane::tws {

namespace {

// Shifts make the byte order independent of the host: 258 is written as 00 00 01 02.
void put_u32(Bytes& out, std::uint32_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 24));
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}

std::uint32_t get_u32(const std::uint8_t* p) {
    // The caller must have checked that four bytes are there. Each byte is widened before the
    // shift, because a plain uint8_t would be promoted to signed int.
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           std::uint32_t{p[3]};
}

// Expects a valid code point that is not a surrogate; unescape() sees to that. For example, 0xE9
// takes the two-byte branch and becomes C3 A9.
void put_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

std::optional<std::uint32_t> hex4(std::string_view s) {
    if (s.size() < 4) return std::nullopt;
    std::uint32_t v = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + 4, v, 16);
    // All four characters must be hex digits: "12G4" stops after two and is refused. Anything
    // beyond the fourth is not looked at.
    if (ec != std::errc() || end != s.data() + 4) return std::nullopt;
    return v;
}

}  // namespace

Bytes handshake_bytes() {
    // These four bytes go out ahead of the length, which covers only the version range after them.
    Bytes out{'A', 'P', 'I', 0};
    const std::string range = fmt::format("v100..{}", kMaxServerVersion);
    put_u32(out, static_cast<std::uint32_t>(range.size()));
    out.insert(out.end(), range.begin(), range.end());
    return out;
}

// ---- writing ------------------------------------------------------------------------------

MessageWriter& MessageWriter::text(std::string_view value) {
    // The value is not checked: a NUL inside it would end the field early and shift the ones that
    // follow.
    payload_.append(value);
    payload_ += '\0';
    return *this;
}

MessageWriter& MessageWriter::integer(std::int64_t value) {
    return text(fmt::format("{}", value));
}

MessageWriter& MessageWriter::number(double value) {
    // The gateway takes the shortest form that reads back as the same number.
    return text(fmt::format("{}", value));
}

Bytes MessageWriter::frame() const {
    Bytes out;
    out.reserve(4 + payload_.size());
    // The length leaves out its own four bytes: a payload of "71" and its NUL is announced as 3
    // and makes a frame of 7.
    put_u32(out, static_cast<std::uint32_t>(payload_.size()));
    out.insert(out.end(), payload_.begin(), payload_.end());
    return out;
}

// ---- reading ------------------------------------------------------------------------------

Error FieldReader::bad(std::string_view what, std::string_view field) const {
    // raw() has already counted the field, so index_ is its number; raw() itself fails before
    // counting and therefore reports index_ + 1.
    return make_error(fmt::format("field {}: {} '{}'", index_, what, field));
}

Result<std::string_view> FieldReader::raw() {
    const auto nul = std::find(rest_.begin(), rest_.end(), std::uint8_t{0});
    if (nul == rest_.end())
        return make_error(fmt::format("field {}: message ends early", index_ + 1));
    // A view into the payload, not a copy: it is valid only as long as the payload's bytes are.
    const std::string_view field(reinterpret_cast<const char*>(rest_.data()),
                                 static_cast<std::size_t>(nul - rest_.begin()));
    // The extra 1 steps over the NUL, so an empty field still moves on by one byte.
    rest_ = rest_.subspan(field.size() + 1);
    ++index_;
    return field;
}

Result<std::int64_t> FieldReader::integer() {
    auto f = raw();
    if (!f) return f.error();
    // An empty field reads as 0, so callers can't tell it from a sent zero.
    if (f->empty()) return std::int64_t{0};
    std::int64_t v = 0;
    const auto [end, ec] = std::from_chars(f->data(), f->data() + f->size(), v);
    // The whole field must be used up: "12x" is refused, as is a number too large for 64 bits.
    if (ec != std::errc() || end != f->data() + f->size()) return bad("not an integer", *f);
    return v;
}

Result<double> FieldReader::number() {
    auto f = raw();
    if (!f) return f.error();
    if (f->empty()) return 0.0;
    if (*f == "Infinity") return std::numeric_limits<double>::infinity();
    if (*f == "-Infinity") return -std::numeric_limits<double>::infinity();
    double v = 0;
    // Java writes exponents with a capital E, which from_chars reads as well.
    const auto [end, ec] = std::from_chars(f->data(), f->data() + f->size(), v);
    if (ec != std::errc() || end != f->data() + f->size()) return bad("not a number", *f);
    return v;
}

Result<double> FieldReader::decimal() {
    auto f = raw();
    if (!f) return f.error();
    // Compared as text before parsing, so only these exact spellings count as unset. Callers must
    // test the result with std::isnan, since NaN compares unequal even to itself.
    static constexpr std::string_view kUnset[] = {"", "2147483647", "9223372036854775807",
                                                  "-9223372036854775808", "1.7976931348623157E308"};
    if (std::find(std::begin(kUnset), std::end(kUnset), *f) != std::end(kUnset))
        return std::numeric_limits<double>::quiet_NaN();
    double v = 0;
    const auto [end, ec] = std::from_chars(f->data(), f->data() + f->size(), v);
    if (ec != std::errc() || end != f->data() + f->size()) return bad("not a decimal", *f);
    return v;
}

Result<std::string> FieldReader::text() {
    auto f = raw();
    if (!f) return f.error();
    // Every text the gateway sends enters here: what reaches the page and the log is UTF-8
    // without control characters, whatever the gateway wrote.
    std::string text = unescape(*f);
    clean_in_place(text);
    return text;
}

Result<void> FieldReader::skip(std::size_t fields) {
    for (std::size_t i = 0; i < fields; ++i) {
        // Skipped fields are not parsed, so odd content passes; only a message that ends too soon
        // fails.
        auto f = raw();
        if (!f) return f.error();
    }
    return {};
}

std::string unescape(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] == 'u') {
            if (auto hi = hex4(s.substr(i + 2))) {
                std::uint32_t cp = *hi;
                std::size_t used = 6;
                // A surrogate pair is two escapes for one character.
                if (cp >= 0xD800 && cp < 0xDC00 && s.substr(i + 6, 2) == "\\u") {
                    if (auto lo = hex4(s.substr(i + 8)); lo && *lo >= 0xDC00 && *lo < 0xE000) {
                        // Each half gives ten bits: D83D and DE00 make 0x10000 + 0xF400 + 0x200 =
                        // 0x1F600.
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (*lo - 0xDC00);
                        used = 12;
                    }
                }
                // Covers a high half without its partner and a low half on its own. Only six
                // characters are consumed then, so the text after it is read separately.
                if (cp >= 0xD800 && cp < 0xE000) cp = 0xFFFD;  // a lone half
                put_utf8(out, cp);
                i += used;
                continue;
            }
        }
        out += s[i++];
    }
    return out;
}

// ---- framing ------------------------------------------------------------------------------

void FrameReader::feed(std::span<const std::uint8_t> bytes) {
    // What was consumed goes before the buffer grows again.
    if (start_ > 0 && start_ >= buf_.size() / 2) {
        // Erasing moves the unread bytes to the front, so it waits until they are no more than the
        // consumed ones: with 100 bytes buffered, nothing moves at start_ 40, and 50 bytes move at
        // start_ 50.
        buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(start_));
        start_ = 0;
    }
    buf_.insert(buf_.end(), bytes.begin(), bytes.end());
}

std::optional<std::uint32_t> FrameReader::announced() const {
    // Without all four length bytes the size is not yet known.
    if (buffered() < 4) return std::nullopt;
    return get_u32(buf_.data() + start_);
}

Result<std::optional<Bytes>> FrameReader::next() {
    if (buffered() < 4) return std::optional<Bytes>{};
    const std::uint32_t len = get_u32(buf_.data() + start_);
    // Nothing is consumed, so a further call would fail the same way; the stream can't be resumed
    // past this point, and the session closes.
    if (len > kMaxFrame) return make_error(fmt::format("frame of {} bytes is too large", len));
    // An empty optional means more bytes are needed. start_ stays put, and the length is read
    // again on the next call.
    if (buffered() < 4 + std::size_t{len}) return std::optional<Bytes>{};
    const auto begin = buf_.begin() + static_cast<std::ptrdiff_t>(start_ + 4);
    Bytes payload(begin, begin + len);
    start_ += 4 + len;
    // A frame of length 0 gives an optional holding empty Bytes, which is different from the empty
    // optional above.
    return std::optional<Bytes>(std::move(payload));
}

}  // namespace quorvane::tws
