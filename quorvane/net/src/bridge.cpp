#include "quorvane/net/bridge.hpp"

#include "quorvane/rt/tokens.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>

#include <optional>
#include <vector>

namespace quorvane::net {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// Large enough that a bulk transfer takes few turns, small enough to hold per connection.
constexpr std::size_t kChunk = 64 * 1024;

// The two ends seen the same way, so that one copy loop serves both directions.
struct TcpEnd {
    // Borrowed: the caller's socket must outlive the bridge, which shuts down its sending side but
    // never closes it.
    tcp::socket& socket;

    asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> out) {
        auto [ec, n] =
            co_await socket.async_read_some(asio::buffer(out.data(), out.size()), rt::use_tuple);
        // End of file becomes 0 bytes, the same end mark that Stream::read_some gives.
        if (ec == asio::error::eof) co_return std::size_t{0};
        if (ec) co_return make_error(ec.message());
        co_return n;
    }
    asio::awaitable<Result<void>> write(std::span<const std::uint8_t> bytes) {
        while (!bytes.empty()) {
            auto [ec, n] = co_await socket.async_write_some(
                asio::buffer(bytes.data(), bytes.size()), rt::use_tuple);
            if (ec) co_return make_error(ec.message());
            // Without progress the span would never shrink and the loop would spin.
            if (n == 0) co_return make_error("write zero byte into writer");
            bytes = bytes.subspan(n);
        }
        co_return Result<void>{};
    }
    void finish() {
        boost::system::error_code ignored;
        socket.shutdown(tcp::socket::shutdown_send, ignored);
    }
};

struct QuicEnd {
    quic::Stream stream;
    // Stays false when reading fails or the copy stops early; bridge() then tells the peer to stop
    // sending.
    bool read_to_end = false;

    asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> out) {
        auto n = co_await stream.read_some(out);
        if (n && *n == 0) read_to_end = true;
        co_return n;
    }
    asio::awaitable<Result<void>> write(std::span<const std::uint8_t> bytes) {
        co_return co_await stream.write(bytes);
    }
    void finish() { (void)stream.finish(); }
};

// How one direction ended (default-constructible, as the parallel group needs).
struct DirectionEnd {
    std::uint64_t bytes = 0;
    std::optional<Error> error;

    // Moves the error out, so it is good for one call. An error hides the bytes counted before it.
    Result<std::uint64_t> result() && {
        if (error) return std::move(*error);
        return bytes;
    }
};

template <class Source, class Sink>
asio::awaitable<DirectionEnd> copy(Source& from, Sink& to) {
    std::vector<std::uint8_t> buf(kChunk);
    DirectionEnd end;
    for (;;) {
        auto n = co_await from.read_some(buf);
        if (!n) {
            end.error = std::move(n).take_error();
            break;
        }
        if (*n == 0) break;
        auto w = co_await to.write(std::span<const std::uint8_t>(buf.data(), *n));
        if (!w) {
            end.error = std::move(w).take_error();
            break;
        }
        // Counted only after the whole chunk was written, so a chunk that failed half-way adds
        // nothing.
        end.bytes += *n;
    }
    // Reached after errors too: the sink's peer sees an end instead of waiting for more data.
    to.finish();
    co_return end;
}

}  // namespace

std::string outcome_text(const Result<std::uint64_t>& direction) {
    return direction ? std::to_string(*direction) : direction.error().text;
}

asio::awaitable<BridgeOutcome> bridge(tcp::socket& socket, quic::Stream stream) {
    TcpEnd tcp_end{socket};
    QuicEnd quic_end{std::move(stream)};
    auto ex = co_await asio::this_coro::executor;
    // The group is made before it is awaited: GCC 12 mishandles class temporaries inside co_await.
    auto group = asio::experimental::make_parallel_group(
        asio::co_spawn(ex, copy(tcp_end, quic_end), asio::deferred),
        asio::co_spawn(ex, copy(quic_end, tcp_end), asio::deferred));
    auto [order, e1, up, e2, down] =
        co_await group.async_wait(asio::experimental::wait_for_all(), rt::use_tuple);
    (void)order;
    if (!quic_end.read_to_end) quic_end.stream.stop_reading();
    // Only an abort of the calling task ends a copy by exception.
    if (e1) up.error = make_error("aborted");
    if (e2) down.error = make_error("aborted");
    co_return BridgeOutcome{std::move(up).result(), std::move(down).result()};
}

}  // namespace quorvane::net
