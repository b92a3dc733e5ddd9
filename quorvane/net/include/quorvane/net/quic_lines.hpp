#pragma once
// Control lines on a QUIC stream: compact JSON objects, each ended by one line feed.
#include "quorvane/net/quic.hpp"

#include <cstddef>
#include <string>

namespace quorvane::quic {

// Longest accepted line, without its line feed.
inline constexpr std::size_t CONTROL_LINE_MAX = 4096;

// The next line, without its line feed: "Response too large" past CONTROL_LINE_MAX bytes,
// "read_line failed: ..." when the stream ends or fails first, and valid UTF-8 only.
boost::asio::awaitable<Result<std::string>> read_line(Stream& stream);

// The text and one line feed.
boost::asio::awaitable<Result<void>> write_line(Stream& stream, std::string text);

}  // namespace quorvane::quic
