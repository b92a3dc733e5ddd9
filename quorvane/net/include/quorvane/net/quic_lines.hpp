#pragma once
// Control lines on a QUIC stream: compact JSON objects, each ended by one line feed.
#include "quorvane/net/quic.hpp"

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane::quic {

// Longest accepted line, without its line feed.
inline constexpr std::size_t CONTROL_LINE_MAX = 4096;

// The next line, without its line feed: "Response too large" past CONTROL_LINE_MAX bytes,
// "read_line failed: ..." when the stream ends or fails first, and valid UTF-8 only.
boost::asio::awaitable<Result<std::string>> read_line(Stream& stream);

// The text and one line feed.
boost::asio::awaitable<Result<void>> write_line(Stream& stream, std::string text);

// The relay's answer to a control line says yes by holding a word in quotes anywhere in it:
// "ok" for the auth line, "connected" for a tunnel's service line.
bool reply_says(std::string_view reply, std::string_view word);

// The relay's QUIC authentication, the same for its feed and its tunnel: the first stream the
// client opens carries the auth line (the key as api_key) and one reply line back. The reply
// is handed back whatever it says (reply_says tells); `reply_limit`, when given, bounds the
// wait for it (`failure` + "no reply within N s").
struct Authentication {
    Stream control;  // stays open, unread, for the connection's life
    std::string reply;
};
boost::asio::awaitable<Result<Authentication>> authenticate(
    Connection& conn, const std::string& api_key,
    std::optional<std::chrono::seconds> reply_limit = std::nullopt, std::string_view failure = {});

// One reply line, within `limit`: otherwise `failure` + "no reply within N s".
boost::asio::awaitable<Result<std::string>> read_reply(Stream& stream, std::chrono::seconds limit,
                                                       std::string_view failure = {});

}  // namespace quorvane::quic
