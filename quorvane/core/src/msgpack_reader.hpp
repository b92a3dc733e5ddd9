/*
 * Decodes a byte span one MessagePack item at a time, without copying payloads or building a tree.
 * Reader::next reads a marker, dispatches on its value and fills an Item owned by the caller;
 * scalars and payloads are then complete, while an array or map yields just a count and its
 * elements are read or skipped by further calls. Failure is a false return with a text in err, a
 * convention the private helpers share so that they can be chained. Payload pointers refer into
 * the input, which must outlive the Items.
 */
#pragma once
// A minimal MessagePack pull reader. Hand-written because the relay's envelope rules depend on
// the exact wire format of keys and tags (a uint 16 key is refused where a uint 8 key is a field
// index), which general-purpose MessagePack libraries normalise away before the caller sees it.
#include "quorvane/core/text.hpp"

#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

namespace quorvane::mp {

// The integer kind follows the encoding, not the value: 5 sent as the byte 0x05 is UInt, while
// 0xd0 0x05 is Int with i = 5.
enum class Kind : std::uint8_t {
    Nil,
    Bool,
    UInt,
    Int,
    Float32,
    Float64,
    Str,
    Bin,
    Array,
    Map,
    Ext
};

struct Item {
    Kind kind = Kind::Nil;
    std::uint8_t format = 0;  // the marker byte, for width-sensitive rules
    std::uint64_t u = 0;      // UInt value; element/entry count of Array/Map; byte length
    std::int64_t i = 0;       // Int value (signed encodings; may be non-negative)
    double f = 0.0;           // Float32/Float64 value
    bool b = false;           // Bool value
    const std::uint8_t* data = nullptr;  // Str/Bin/Ext payload

    // Valid only after a Str, Bin or Ext item. For an Array or Map, u is an element count, so the
    // view would claim a length that data does not back.
    std::string_view bytes() const {
        return {reinterpret_cast<const char*>(data), static_cast<std::size_t>(u)};
    }
    bool is_text() const { return kind == Kind::Str || kind == Kind::Bin; }
};

class Reader {
  public:
    explicit Reader(std::span<const std::uint8_t> bytes)
        : pos_(bytes.data()), end_(bytes.data() + bytes.size()) {}

    const std::uint8_t* position() const { return pos_; }
    // The pointer is not checked. It must lie within the constructor's span, because remaining()
    // turns end_ - pos_ into an unsigned size.
    void seek(const std::uint8_t* p) { pos_ = p; }
    std::size_t remaining() const { return static_cast<std::size_t>(end_ - pos_); }

    // Reads one item header. Str/Bin/Ext payloads are consumed; Array/Map elements follow.
    bool next(Item& item, std::string& err) {
        // A failure does not roll the position back, and the marker may already be consumed. To
        // retry, save position() first and seek() back.
        std::uint8_t m;
        if (!byte(m, err)) return false;
        // Only the members that belong to the item's kind are set; the rest are never read.
        item.format = m;
        // The ranges ascend, so each test needs only its upper bound. The masks strip the type
        // bits: 0x93 is an array of 3, 0xa5 a string of 5 bytes.
        if (m <= 0x7f) return uint_item(item, m);
        if (m <= 0x8f) return container(item, Kind::Map, m & 0x0fu);
        if (m <= 0x9f) return container(item, Kind::Array, m & 0x0fu);
        if (m <= 0xbf) return payload(item, Kind::Str, m & 0x1fu, err);
        if (m >= 0xe0) {
            item.kind = Kind::Int;
            // The marker itself is the value in two's complement: 0xe0 is -32 and 0xff is -1.
            item.i = static_cast<std::int8_t>(m);
            return true;
        }
        switch (m) {
            case 0xc0:
                item.kind = Kind::Nil;
                return true;
            case 0xc2:
            case 0xc3:
                item.kind = Kind::Bool;
                item.b = m == 0xc3;
                return true;
            case 0xc4:
                return sized_payload<std::uint8_t>(item, Kind::Bin, err);
            case 0xc5:
                return sized_payload<std::uint16_t>(item, Kind::Bin, err);
            case 0xc6:
                return sized_payload<std::uint32_t>(item, Kind::Bin, err);
            case 0xc7:
                return ext<std::uint8_t>(item, err);
            case 0xc8:
                return ext<std::uint16_t>(item, err);
            case 0xc9:
                return ext<std::uint32_t>(item, err);
            case 0xca: {
                std::uint32_t raw;
                if (!be(raw, err)) return false;
                float f;
                // The integer holds the float's bit pattern, so the bits are copied; a numeric
                // conversion would give a different value.
                std::memcpy(&f, &raw, sizeof f);
                item.kind = Kind::Float32;
                item.f = f;
                return true;
            }
            case 0xcb: {
                std::uint64_t raw;
                if (!be(raw, err)) return false;
                double d;
                std::memcpy(&d, &raw, sizeof d);
                item.kind = Kind::Float64;
                item.f = d;
                return true;
            }
            case 0xcc:
                return uint_of<std::uint8_t>(item, err);
            case 0xcd:
                return uint_of<std::uint16_t>(item, err);
            case 0xce:
                return uint_of<std::uint32_t>(item, err);
            case 0xcf:
                return uint_of<std::uint64_t>(item, err);
            case 0xd0:
                return int_of<std::uint8_t, std::int8_t>(item, err);
            case 0xd1:
                return int_of<std::uint16_t, std::int16_t>(item, err);
            case 0xd2:
                return int_of<std::uint32_t, std::int32_t>(item, err);
            case 0xd3:
                return int_of<std::uint64_t, std::int64_t>(item, err);
            case 0xd4:
                return fixext(item, 1, err);
            case 0xd5:
                return fixext(item, 2, err);
            case 0xd6:
                return fixext(item, 4, err);
            case 0xd7:
                return fixext(item, 8, err);
            case 0xd8:
                return fixext(item, 16, err);
            case 0xd9:
                return sized_payload<std::uint8_t>(item, Kind::Str, err);
            case 0xda:
                return sized_payload<std::uint16_t>(item, Kind::Str, err);
            case 0xdb:
                return sized_payload<std::uint32_t>(item, Kind::Str, err);
            case 0xdc:
                return sized_container<std::uint16_t>(item, Kind::Array, err);
            case 0xdd:
                return sized_container<std::uint32_t>(item, Kind::Array, err);
            case 0xde:
                return sized_container<std::uint16_t>(item, Kind::Map, err);
            case 0xdf:
                return sized_container<std::uint32_t>(item, Kind::Map, err);
            // Only 0xc1 gets here, since the range tests and the cases cover all other bytes, so
            // the message can name it.
            default:
                break;
        }
        err = "invalid MessagePack marker 0xc1";
        return false;
    }

    // Skips the elements that follow a container header (nothing for other kinds). Iterative,
    // so hostile nesting cannot exhaust the stack.
    bool skip_contents(const Item& item, std::string& err) {
        // Counts the items still to be read across all open levels. For [1, [2, 3]] it goes from 2
        // to 1, to 2 at the inner header (0 + 2), then 1 and 0.
        std::uint64_t pending = pending_of(item);
        while (pending > 0) {
            Item child;
            if (!next(child, err)) return false;
            --pending;
            pending += pending_of(child);
        }
        return true;
    }

    bool skip_value(std::string& err) {
        Item item;
        return next(item, err) && skip_contents(item, err);
    }

  private:
    static std::uint64_t pending_of(const Item& item) {
        if (item.kind == Kind::Array) return item.u;
        // An entry is a key and a value, so a map of 3 has 6 items pending.
        if (item.kind == Kind::Map) return item.u * 2;
        return 0;
    }

    bool truncated(std::string& err) {
        err = "unexpected end of input";
        return false;
    }
    bool byte(std::uint8_t& out, std::string& err) {
        if (pos_ == end_) return truncated(err);
        out = *pos_++;
        return true;
    }
    // Assembles a big-endian number: the bytes 0x01 0x02 give 0x0102, or 258. The size is checked
    // before any byte is touched, and out is written only on success.
    template <class U>
    bool be(U& out, std::string& err) {
        if (remaining() < sizeof(U)) return truncated(err);
        U v = 0;
        for (std::size_t k = 0; k < sizeof(U); ++k) v = static_cast<U>((v << 8) | pos_[k]);
        pos_ += sizeof(U);
        out = v;
        return true;
    }
    static bool uint_item(Item& item, std::uint64_t v) {
        item.kind = Kind::UInt;
        item.u = v;
        return true;
    }
    template <class U>
    bool uint_of(Item& item, std::string& err) {
        U v;
        if (!be(v, err)) return false;
        return uint_item(item, v);
    }
    template <class U, class S>
    bool int_of(Item& item, std::string& err) {
        U v;
        if (!be(v, err)) return false;
        item.kind = Kind::Int;
        // The cast to S restores the sign before widening: raw 0xff becomes -1 as std::int8_t,
        // where widening it unsigned would give 255.
        item.i = static_cast<S>(v);
        return true;
    }
    bool container(Item& item, Kind kind, std::uint64_t count) {
        item.kind = kind;
        item.u = count;
        return true;
    }
    template <class U>
    bool sized_container(Item& item, Kind kind, std::string& err) {
        U n;
        if (!be(n, err)) return false;
        // Every element takes at least one byte: a count beyond the input is a lie.
        const std::uint64_t min_bytes = kind == Kind::Map ? std::uint64_t{n} * 2 : n;
        // The minimum is computed in 64 bits, so doubling a 32-bit map count cannot wrap. A map16
        // header with a count of 3 needs at least 6 more bytes.
        if (min_bytes > remaining()) return truncated(err);
        return container(item, kind, n);
    }
    bool payload(Item& item, Kind kind, std::uint64_t len, std::string& err) {
        if (len > remaining()) return truncated(err);
        item.kind = kind;
        item.u = len;
        item.data = pos_;
        pos_ += len;
        return true;
    }
    template <class U>
    bool sized_payload(Item& item, Kind kind, std::string& err) {
        U n;
        if (!be(n, err)) return false;
        return payload(item, kind, n, err);
    }
    template <class U>
    bool ext(Item& item, std::string& err) {
        U n;
        std::uint8_t type;
        // The length comes before the type on the wire, and || keeps that order. The type byte is
        // consumed but not stored in the Item.
        if (!be(n, err) || !byte(type, err)) return false;
        return payload(item, Kind::Ext, n, err);
    }
    bool fixext(Item& item, std::uint64_t len, std::string& err) {
        std::uint8_t type;
        if (!byte(type, err)) return false;
        return payload(item, Kind::Ext, len, err);
    }

    const std::uint8_t* pos_;
    const std::uint8_t* end_;
};

// Reader hands out Str bytes without checking them, so text needs this separate test. The
// qualified call matters: an unqualified one would find this function again and recurse.
inline bool valid_utf8(std::string_view s) {
    return quorvane::valid_utf8(s);
}

}  // namespace quorvane::mp
