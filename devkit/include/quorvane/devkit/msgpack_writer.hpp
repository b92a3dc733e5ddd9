/*
 * Builds MessagePack bytes in a growing buffer through chained calls. The general calls for maps,
 * arrays, strings and integers pick a width from the value, while the fixed-width ones keep theirs
 * however small the value is. Multi-byte numbers are split by shifts down to raw(), which gives
 * big-endian output on any host. Nothing checks nesting: the caller must follow a map or array
 * header with as many items as it announced.
 */
#pragma once
// MessagePack writer for the relay simulator and tests. Each call writes exactly the wire format
// it names, so tests can produce the widths the decoder must accept or refuse.
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

namespace quorvane::devkit {

class MsgpackWriter {
  public:
    std::vector<std::uint8_t>& bytes() { return out_; }
    std::vector<std::uint8_t> take() { return std::move(out_); }

    // Smallest encodings, as a typical encoder would choose.
    MsgpackWriter& map(std::uint32_t n) {
        // n counts pairs, so 2 * n values must follow. Small counts share the header byte: 3 gives
        // 0x83.
        if (n < 16) return raw(static_cast<std::uint8_t>(0x80 | n));
        if (n <= 0xffff) return raw(0xde).be16(static_cast<std::uint16_t>(n));
        return raw(0xdf).be32(n);
    }
    MsgpackWriter& array(std::uint32_t n) {
        if (n < 16) return raw(static_cast<std::uint8_t>(0x90 | n));
        if (n <= 0xffff) return raw(0xdc).be16(static_cast<std::uint16_t>(n));
        return raw(0xdd).be32(n);
    }
    MsgpackWriter& str(std::string_view s) {
        // The length is in bytes, not characters. A 5-byte string starts with 0xa5, a 40-byte one
        // with 0xd9 0x28.
        const auto n = static_cast<std::uint32_t>(s.size());
        if (n < 32) {
            raw(static_cast<std::uint8_t>(0xa0 | n));
        } else if (n <= 0xff) {
            raw(0xd9).raw(static_cast<std::uint8_t>(n));
        } else if (n <= 0xffff) {
            raw(0xda).be16(static_cast<std::uint16_t>(n));
        } else {
            raw(0xdb).be32(n);
        }
        return append(s);
    }
    MsgpackWriter& bin(std::string_view s) {
        // Uses the 32-bit length even for short data, unlike str().
        raw(0xc6).be32(static_cast<std::uint32_t>(s.size()));
        return append(s);
    }
    MsgpackWriter& uint(std::uint64_t v) {
        // Values up to 127 are their own encoding; 200 becomes 0xcc 0xc8.
        if (v < 128) return raw(static_cast<std::uint8_t>(v));
        if (v <= 0xff) return u8(static_cast<std::uint8_t>(v));
        if (v <= 0xffff) return u16(static_cast<std::uint16_t>(v));
        if (v <= 0xffffffffu) return u32(static_cast<std::uint32_t>(v));
        return u64(v);
    }
    MsgpackWriter& sint(std::int64_t v) {
        // Non-negative values take the unsigned forms, so 5 is the single byte 0x05.
        if (v >= 0) return uint(static_cast<std::uint64_t>(v));
        // The low byte is already the encoding: -1 gives 0xff and -32 gives 0xe0. From -33 a type
        // byte is needed, giving 0xd0 0xdf.
        if (v >= -32) return raw(static_cast<std::uint8_t>(v));
        if (v >= -128) return raw(0xd0).raw(static_cast<std::uint8_t>(v));
        if (v >= -32768) return raw(0xd1).be16(static_cast<std::uint16_t>(v));
        if (v >= -2147483648LL) return raw(0xd2).be32(static_cast<std::uint32_t>(v));
        return raw(0xd3).be64(static_cast<std::uint64_t>(v));
    }
    MsgpackWriter& f64(double v) {
        std::uint64_t bits;
        // Copies the bit pattern without converting the value; 1.0 is written as 0xcb 0x3f 0xf0
        // and six zero bytes.
        std::memcpy(&bits, &v, sizeof bits);
        return raw(0xcb).be64(bits);
    }
    MsgpackWriter& f32(float v) {
        std::uint32_t bits;
        std::memcpy(&bits, &v, sizeof bits);
        return raw(0xca).be32(bits);
    }
    MsgpackWriter& nil() { return raw(0xc0); }
    MsgpackWriter& boolean(bool b) { return raw(b ? 0xc3 : 0xc2); }

    // Fixed widths.
    MsgpackWriter& u8(std::uint8_t v) { return raw(0xcc).raw(v); }
    // u16(5) writes 0xcd 0x00 0x05, where uint(5) would write one byte.
    MsgpackWriter& u16(std::uint16_t v) { return raw(0xcd).be16(v); }
    MsgpackWriter& u32(std::uint32_t v) { return raw(0xce).be32(v); }
    MsgpackWriter& u64(std::uint64_t v) { return raw(0xcf).be64(v); }
    MsgpackWriter& i8(std::int8_t v) { return raw(0xd0).raw(static_cast<std::uint8_t>(v)); }

    MsgpackWriter& raw(std::uint8_t b) {
        out_.push_back(b);
        return *this;
    }
    MsgpackWriter& be16(std::uint16_t v) {
        return raw(static_cast<std::uint8_t>(v >> 8)).raw(static_cast<std::uint8_t>(v));
    }
    MsgpackWriter& be32(std::uint32_t v) {
        return be16(static_cast<std::uint16_t>(v >> 16)).be16(static_cast<std::uint16_t>(v));
    }
    MsgpackWriter& be64(std::uint64_t v) {
        return be32(static_cast<std::uint32_t>(v >> 32)).be32(static_cast<std::uint32_t>(v));
    }

  private:
    // Adds the bytes without a header, so str() and bin() must write theirs first.
    MsgpackWriter& append(std::string_view s) {
        out_.insert(out_.end(), s.begin(), s.end());
        return *this;
    }
    std::vector<std::uint8_t> out_;
};

}  // namespace quorvane::devkit
