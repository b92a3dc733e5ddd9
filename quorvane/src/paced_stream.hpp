#pragma once
// A TCP stream that, once pacing is switched on, asks the socket for bytes at most once per
// interval while it has nothing to give. A relay sends many small messages evenly spaced; read
// one by one, each costs a reactor wake-up, a receive and a cross-thread hand-off. Paced, the
// messages that arrive during one interval are taken with one receive and handed on together.
//
// The pause happens only here, where the layer above (the WebSocket or TLS stream) has run out of
// buffered bytes and asks for more, and only while the socket holds nothing: whole messages
// already buffered above, or bytes already waiting in the socket, are never held back. A
// message that arrives after a quiet spell is read at once; the pause only follows a read.
#include <boost/asio/compose.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include <chrono>
#include <cstddef>
#include <utility>

namespace quorvane {

class PacedStream {
  public:
    using next_layer_type = boost::beast::tcp_stream;
    using executor_type = next_layer_type::executor_type;
    using clock = std::chrono::steady_clock;

    explicit PacedStream(const executor_type& ex) : next_(ex), timer_(ex) {}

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
    bool should_wait() {
        if (interval_ == clock::duration::zero() || !read_before_) return false;
        if (clock::now() >= last_read_ + interval_) return false;
        boost::system::error_code ec;
        return next_.socket().available(ec) == 0 && !ec;
    }

    template <class MutableBuffers>
    struct ReadOp {
        PacedStream& s;
        MutableBuffers buffers;
        enum class Step { Start, Waited, Read } step = Step::Start;

        template <class Self>
        void operator()(Self& self, boost::system::error_code ec = {}, std::size_t n = 0) {
            switch (step) {
                case Step::Start:
                    if (s.should_wait()) {
                        step = Step::Waited;
                        s.timer_.expires_at(s.last_read_ + s.interval_);
                        s.timer_.async_wait(std::move(self));
                        return;
                    }
                    break;
                case Step::Waited:
                    // Cancelled while waiting, or the socket was closed meanwhile: the read ends
                    // as if it had been aborted, never as a read of a closed socket.
                    if (ec || !s.next_.socket().is_open()) {
                        self.complete(boost::asio::error::operation_aborted, 0);
                        return;
                    }
                    break;
                case Step::Read:
                    s.last_read_ = clock::now();
                    s.read_before_ = true;
                    self.complete(ec, n);
                    return;
            }
            step = Step::Read;
            s.next_.async_read_some(buffers, std::move(self));
        }
    };

    next_layer_type next_;
    boost::asio::steady_timer timer_;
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
