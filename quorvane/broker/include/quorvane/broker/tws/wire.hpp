#pragma once
// The broker gateway's socket protocol at the byte level: length-prefixed frames of NUL-ended
// text fields. Written by hand because no client library for it is packaged for this system;
// nothing here does I/O, so every rule is tested against exact bytes.
#include "quorvane/core/result.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::tws {

using Bytes = std::vector<std::uint8_t>;

// The versions we speak: the range we offer ends at 187 (above 200 the message ids turn binary),
// and servers below 176 are refused so that no older field layout needs code.
inline constexpr int kMinServerVersion = 176;
inline constexpr int kMaxServerVersion = 187;
// The longest frame accepted; longer announced lengths are refused before anything is read.
inline constexpr std::size_t kMaxFrame = 0xFFFFFF;

// The client's first bytes: "API\0" and the offered version range as one frame.
Bytes handshake_bytes();

// Builds one outgoing frame field by field.
class MessageWriter {
  public:
    MessageWriter& text(std::string_view value);
    MessageWriter& integer(std::int64_t value);
    MessageWriter& number(double value);
    MessageWriter& flag(bool value) { return integer(value ? 1 : 0); }
    MessageWriter& empty() { return text({}); }
    // The length prefix and the fields.
    Bytes frame() const;

  private:
    std::string payload_;
};

// Reads the fields of one incoming frame, in order. A field that is missing or does not parse is
// an error naming the field's position; nothing is sized by what the peer claims.
class FieldReader {
  public:
    explicit FieldReader(std::span<const std::uint8_t> payload) : rest_(payload) {}

    Result<std::string_view> raw();
    // An empty field reads as 0, as the gateway's own clients read it.
    Result<std::int64_t> integer();
    Result<double> number();
    // Sizes and other decimals: the protocol's "unset" values (empty, the integer and double
    // maxima, the 64-bit limits) read as NaN.
    Result<double> decimal();
    // Text with the gateway's \uXXXX escapes turned back into UTF-8.
    Result<std::string> text();
    Result<void> skip(std::size_t fields);
    std::size_t position() const { return index_; }

  private:
    Error bad(std::string_view what, std::string_view field) const;
    std::span<const std::uint8_t> rest_;
    std::size_t index_ = 0;  // fields read so far
};

// Cuts a byte stream into frames. Frames may arrive in any pieces.
class FrameReader {
  public:
    void feed(std::span<const std::uint8_t> bytes);
    // The next whole frame's payload; nothing while one is incomplete; an error for a length
    // over kMaxFrame (the stream cannot be followed after that).
    Result<std::optional<Bytes>> next();
    std::size_t buffered() const { return buf_.size() - start_; }
    // The length the frame under way announced, once its prefix is in.
    std::optional<std::uint32_t> announced() const;

  private:
    Bytes buf_;
    std::size_t start_ = 0;
};

// \uXXXX escapes (with surrogate pairs) to UTF-8; anything else is left as it is.
std::string unescape(std::string_view text);

}  // namespace quorvane::tws
