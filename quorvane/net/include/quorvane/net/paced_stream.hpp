#pragma once
// A buffered TCP stream that, once pacing is switched on, asks the socket for bytes at most once
// per interval while it has nothing to give. A relay sends many small messages evenly spaced;
// read one by one, each costs a reactor wake-up, a receive and a hand-off between handlers.
// Paced, the messages that arrive during one interval are taken with one receive, kept here, and
// handed to the layer above (the WebSocket or TLS stream) as it asks for them.
//
// The pause happens only when the layer above asks for bytes and none are buffered here, and
// only while the socket holds nothing either, so whole messages already buffered anywhere are
// never held back. A message that arrives after a quiet spell is read at once; the pause only
// follows a read. Bytes handed over from the buffer complete through the reader's own executor
// (as if posted), never through the socket.
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include <chrono>
#include <cstddef>
#include <utility>
#include <vector>

namespace quorvane {

class PacedStream {
  public:
    using next_layer_type = boost::beast::tcp_stream;
    using executor_type = next_layer_type::executor_type;
    using clock = std::chrono::steady_clock;

    // Enough for everything a busy feed sends during one interval.
    static constexpr int kBufferSize = 64 * 1024;

    explicit PacedStream(const executor_type& ex) : next_(ex), timer_(ex), buffer_(kBufferSize) {}

    next_layer_type& next_layer() { return next_; }
    const next_layer_type& next_layer() const { return next_; }
    // The TLS stream above reaches the socket through this.
    using lowest_layer_type = next_layer_type::socket_type;
    lowest_layer_type& lowest_layer() { return next_.socket(); }
    const lowest_layer_type& lowest_layer() const { return next_.socket(); }
    executor_type get_executor() { return next_.get_executor(); }

    // Zero switches pacing off (the default, so that handshakes run at full speed).
    void set_pacing(clock::duration interval) { interval_ = interval; }

    template <class MutableBuffers, class Token>
    auto async_read_some(const MutableBuffers& buffers, Token&& token) {
        return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
            ReadOp<MutableBuffers>{*this, buffers}, token, next_);
    }

    template <class ConstBuffers, class Token>
    auto async_write_some(const ConstBuffers& buffers, Token&& token) {
        return next_.async_write_some(buffers, std::forward<Token>(token));
    }

  private:
    std::size_t buffered() const { return end_ - begin_; }

    std::size_t take_one(const boost::asio::mutable_buffer& to) {
        const auto n =
            boost::asio::buffer_copy(to, boost::asio::buffer(buffer_.data() + begin_, buffered()));
        begin_ += n;
        if (begin_ == end_) begin_ = end_ = 0;
        return n;
    }

    template <class MutableBuffers>
    std::size_t take(const MutableBuffers& to) {
        std::size_t n = 0;
        for (auto it = boost::asio::buffer_sequence_begin(to);
             it != boost::asio::buffer_sequence_end(to) && buffered() > 0; ++it)
            n += take_one(boost::asio::mutable_buffer(*it));
        return n;
    }

    bool should_wait() {
        if (interval_ == clock::duration::zero() || !read_before_) return false;
        if (clock::now() >= last_read_ + interval_) return false;
        boost::system::error_code ec;
        return next_.socket().available(ec) == 0 && !ec;
    }

    void set_low_watermark(int bytes) {
        boost::system::error_code ignored;  // without it pacing only costs more wake-ups
        next_.socket().set_option(boost::asio::socket_base::receive_low_watermark(bytes), ignored);
    }

    template <class MutableBuffers>
    struct ReadOp {
        PacedStream& s;
        MutableBuffers buffers;
        enum class Step { Start, Waited, Filled, Deliver } step = Step::Start;

        template <class Self>
        void operator()(Self& self, boost::system::error_code ec = {}, std::size_t n = 0) {
            switch (step) {
                case Step::Start:
                    // Bytes in hand, or a read of nothing (how a TLS stream defers a completion
                    // it already has): no socket involved.
                    if (s.buffered() > 0 || boost::asio::buffer_size(buffers) == 0) {
                        step = Step::Deliver;
                        boost::asio::post(std::move(self));
                        return;
                    }
                    if (s.should_wait()) {
                        // The socket would otherwise wake the reactor for every packet that
                        // arrives during the pause, although nobody reads: raise its low-water
                        // mark for the pause, so only the timer (or a full interval's worth of
                        // data) ends it.
                        s.set_low_watermark(kBufferSize);
                        step = Step::Waited;
                        s.timer_.expires_at(s.last_read_ + s.interval_);
                        s.timer_.async_wait(std::move(self));
                        return;
                    }
                    break;
                case Step::Waited:
                    s.set_low_watermark(1);
                    // Cancelled while waiting, or the socket was closed meanwhile: the read ends
                    // as if it had been aborted, never as a read of a closed socket.
                    if (ec || !s.next_.socket().is_open()) {
                        self.complete(boost::asio::error::operation_aborted, 0);
                        return;
                    }
                    break;
                case Step::Filled:
                    s.last_read_ = clock::now();
                    s.read_before_ = true;
                    s.end_ += n;
                    if (n == 0) {
                        self.complete(ec, 0);
                        return;
                    }
                    self.complete({}, s.take(buffers));
                    return;
                case Step::Deliver:
                    self.complete({}, s.take(buffers));
                    return;
            }
            step = Step::Filled;
            s.next_.async_read_some(boost::asio::buffer(s.buffer_), std::move(self));
        }
    };

    next_layer_type next_;
    boost::asio::steady_timer timer_;
    std::vector<char> buffer_;
    std::size_t begin_ = 0, end_ = 0;  // the bytes received and not yet handed over
    clock::duration interval_{};
    clock::time_point last_read_{};
    bool read_before_ = false;
};

// Closing a WebSocket over a paced stream closes the TCP stream under it.
inline void teardown(boost::beast::role_type role, PacedStream& stream,
                     boost::system::error_code& ec) {
    using boost::beast::websocket::teardown;
    teardown(role, stream.next_layer(), ec);
}

template <class TeardownHandler>
void async_teardown(boost::beast::role_type role, PacedStream& stream, TeardownHandler&& handler) {
    using boost::beast::websocket::async_teardown;
    async_teardown(role, stream.next_layer(), std::forward<TeardownHandler>(handler));
}

}  // namespace quorvane
