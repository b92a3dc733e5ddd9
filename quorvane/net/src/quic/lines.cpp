#include "quorvane/core/control.hpp"
#include "quorvane/net/quic_lines.hpp"

#include "quorvane/rt/deadline.hpp"

#include <fmt/format.h>

#include <span>
#include <vector>

namespace quorvane::quic {

namespace asio = boost::asio;

// One byte at a time: nothing after the line feed may be taken from the stream, since the bytes
// that follow it belong to whoever reads next.
asio::awaitable<Result<std::string>> read_line(Stream& stream) {
    std::string line;
    std::uint8_t byte = 0;
    for (;;) {
        auto n = co_await stream.read_some(std::span<std::uint8_t>(&byte, 1));
        if (!n) co_return make_error("read_line failed: " + n.error().text);
        if (*n == 0) co_return make_error("read_line failed: stream ended before a line feed");
        if (byte == '\n') break;
        line.push_back(static_cast<char>(byte));
        if (line.size() > CONTROL_LINE_MAX) co_return make_error("Response too large");
    }
    if (!valid_utf8(line)) co_return make_error("invalid utf-8 sequence in control line");
    co_return line;
}

asio::awaitable<Result<void>> write_line(Stream& stream, std::string text) {
    text.push_back('\n');
    const std::vector<std::uint8_t> bytes(text.begin(), text.end());
    co_return co_await stream.write(bytes);
}

bool reply_says(std::string_view reply, std::string_view word) {
    const std::string quoted = '"' + std::string(word) + '"';
    return reply.find(quoted) != std::string_view::npos;
}

asio::awaitable<Result<std::string>> read_reply(Stream& stream, std::chrono::seconds limit,
                                                std::string_view failure) {
    auto reply = co_await rt::within(limit, read_line(stream));
    if (!reply) co_return make_error(fmt::format("{}no reply within {} s", failure, limit.count()));
    co_return std::move(*reply);
}

asio::awaitable<Result<Authentication>> authenticate(Connection& conn, const std::string& api_key,
                                                     std::optional<std::chrono::seconds> limit,
                                                     std::string_view failure) {
    auto control = co_await conn.open_bidi_stream();
    if (!control) co_return control.error();
    // Named before it is awaited on: GCC 12 double-destroys class temporaries inside co_await
    // expressions.
    const std::string auth_line = control_json("auth", {{"api_key", api_key}});
    auto wrote = co_await write_line(*control, auth_line);
    if (!wrote) co_return wrote.error();
    // GCC 12 miscompiles co_await inside a condition: one await per statement.
    Result<std::string> reply = make_error("no reply");
    if (limit) {
        reply = co_await read_reply(*control, *limit, failure);
    } else {
        reply = co_await read_line(*control);
    }
    if (!reply) co_return reply.error();
    co_return Authentication{std::move(*control), std::move(*reply)};
}

}  // namespace quorvane::quic
