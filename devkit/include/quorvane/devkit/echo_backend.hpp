#pragma once
// A TCP back end on loopback for tunnel tests and benchmarks: every byte is sent back as it
// arrives; when the client ends its side, the trailer follows and the back end ends its own side.
// So a client that half-closes must still receive the trailer after it.
#include "quorvane/rt/task_set.hpp"
#include "quorvane/rt/tokens.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

namespace quorvane::devkit {

class EchoBackend {
  public:
    explicit EchoBackend(rt::Executor ex, std::string trailer = {})
        : s_(std::make_shared<State>(ex, std::move(trailer))) {
        using tcp = boost::asio::ip::tcp;
        const tcp::endpoint ep(boost::asio::ip::address_v4::loopback(), 0);
        s_->acceptor.open(ep.protocol());
        s_->acceptor.bind(ep);
        s_->acceptor.listen();
        s_->tasks.spawn(ex, accept_loop(s_), "echo accept");
    }
    EchoBackend(const EchoBackend&) = delete;
    EchoBackend& operator=(const EchoBackend&) = delete;
    ~EchoBackend() { stop(); }

    std::uint16_t port() const { return s_->acceptor.local_endpoint().port(); }
    std::string address() const { return "127.0.0.1:" + std::to_string(port()); }
    std::size_t connections() const { return s_->connections; }

    // Ends every connection and waits (bounded) until they have unwound. Not from a thread of
    // the runtime it serves on.
    void stop() { (void)s_->tasks.stop_for(std::chrono::seconds(5)); }

  private:
    struct State {
        State(rt::Executor ex, std::string t) : acceptor(ex), trailer(std::move(t)) {}
        boost::asio::ip::tcp::acceptor acceptor;
        std::string trailer;
        std::atomic<std::size_t> connections{0};
        rt::TaskSet tasks;  // the accept loop and every connection
    };

    static boost::asio::awaitable<void> accept_loop(std::shared_ptr<State> s) {
        for (;;) {
            auto [ec, socket] = co_await s->acceptor.async_accept(rt::use_tuple);
            if (ec) co_return;
            ++s->connections;
            const auto ex = socket.get_executor();
            s->tasks.spawn(ex, echo(std::move(socket), s), "echo");
        }
    }

    static boost::asio::awaitable<void> echo(boost::asio::ip::tcp::socket socket,
                                             std::shared_ptr<State> s) {
        std::vector<char> buf(64 * 1024);
        for (;;) {
            auto [ec, n] = co_await socket.async_read_some(boost::asio::buffer(buf), rt::use_tuple);
            if (ec) break;
            auto [wec, written] = co_await boost::asio::async_write(
                socket, boost::asio::buffer(buf.data(), n), rt::use_tuple);
            if (wec) co_return;
        }
        if (!s->trailer.empty())
            co_await boost::asio::async_write(socket, boost::asio::buffer(s->trailer),
                                              rt::use_tuple);
        boost::system::error_code ignored;
        socket.shutdown(boost::asio::ip::tcp::socket::shutdown_send, ignored);
        // Reads on until the client closes, so the end is the client's to make.
        char rest[1];
        co_await socket.async_read_some(boost::asio::buffer(rest), rt::use_tuple);
    }

    std::shared_ptr<State> s_;
};

}  // namespace quorvane::devkit
