#include "quorvane/core/control.hpp"
#include "quorvane/net/quic_lines.hpp"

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

}  // namespace quorvane::quic
