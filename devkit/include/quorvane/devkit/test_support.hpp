#pragma once
// What the loopback tests share: waiting for a condition with a deadline instead of sleeping
// blindly, running a coroutine to its end, taking values off a channel, session-sized channels,
// a TCP client's whole exchange, and a throw-away CA that the clients are told to trust (never
// the process's SSL_CERT_FILE).
#include "quorvane/core/book.hpp"
#include "quorvane/core/envelope.hpp"
#include "quorvane/devkit/test_pki.hpp"
#include "quorvane/feed/channels.hpp"
#include "quorvane/net/trust.hpp"
#include "quorvane/rt/stop.hpp"
#include "quorvane/rt/task.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <chrono>
#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace quorvane::testing {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Runs `body` on a strand of the runtime and waits for its result; a hang fails the test.
template <class T>
T run_on(rt::Runtime& rt, asio::awaitable<T> body, std::chrono::seconds limit = 30s) {
    auto wait = [limit](auto& fut) {
        if (fut.wait_for(limit) != std::future_status::ready) {
            ADD_FAILURE() << "coroutine did not finish in time";
            std::abort();
        }
    };
    if constexpr (std::is_void_v<T>) {
        auto fut =
            asio::co_spawn(asio::make_strand(rt.executor()), std::move(body), asio::use_future);
        wait(fut);
        fut.get();
    } else {
        // A future needs a default-constructible value; results travel in an optional.
        auto wrapped = [](asio::awaitable<T> b) -> asio::awaitable<std::optional<T>> {
            co_return co_await std::move(b);
        };
        auto fut = asio::co_spawn(asio::make_strand(rt.executor()), wrapped(std::move(body)),
                                  asio::use_future);
        wait(fut);
        return std::move(*fut.get());
    }
}

// A shell command run to its end: what it wrote to standard output, and its exit status as
// pclose() gives it (0 for success).
struct CommandRun {
    std::string out;
    int status = -1;
};
inline CommandRun run_command(const std::string& command) {
    CommandRun run;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return run;
    char buf[512];
    while (std::fgets(buf, sizeof buf, pipe)) run.out += buf;
    run.status = ::pclose(pipe);
    return run;
}

inline bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (pred()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return pred();
}

// Session-sized channels, as the application makes them.
inline std::pair<FeedSenders, FeedReceivers> feed_channels(rt::Executor ex) {
    return make_feed_channels(std::move(ex));
}

// Takes `n` values (or fewer if the channel ends or the deadline passes).
template <class T>
std::vector<T> take(rt::Runtime& rt, rt::Receiver<T>& rx, std::size_t n,
                    std::chrono::milliseconds limit = 10s) {
    return run_on(rt,
                  [](rt::Receiver<T>& rx, std::size_t n,
                     std::chrono::milliseconds limit) -> asio::awaitable<std::vector<T>> {
                      std::vector<T> out;
                      const auto deadline = std::chrono::steady_clock::now() + limit;
                      while (out.size() < n && std::chrono::steady_clock::now() < deadline) {
                          auto v = rx.try_recv();
                          if (v) {
                              out.push_back(std::move(*v));
                              continue;
                          }
                          if (rx.ended()) break;
                          asio::steady_timer t(co_await asio::this_coro::executor, 2ms);
                          co_await t.async_wait(asio::use_awaitable);
                      }
                      co_return out;
                  }(rx, n, limit));
}

// What one TCP client saw: everything it read until the other side ended.
struct Exchange {
    std::string peer;  // our side of the connection, as a server names its peer
    std::string received;
    bool connected = false;
};

// Connects to a loopback port, sends `payload` while reading concurrently, ends its sending side,
// and reads on until the other side ends the connection.
inline Exchange exchange(std::uint16_t port, const std::string& payload) {
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    boost::system::error_code ec;
    socket.connect(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
    Exchange out;
    if (ec) return out;
    out.connected = true;
    const auto local = socket.local_endpoint();
    out.peer = local.address().to_string() + ":" + std::to_string(local.port());
    // Writing and reading at once: an echo of a large payload would otherwise fill both ways.
    std::thread writer([&] {
        boost::system::error_code wec;
        asio::write(socket, asio::buffer(payload), wec);
        socket.shutdown(asio::ip::tcp::socket::shutdown_send, wec);
    });
    std::array<char, 64 * 1024> buf;
    for (;;) {
        const auto n = socket.read_some(asio::buffer(buf), ec);
        if (ec) break;
        out.received.append(buf.data(), n);
    }
    writer.join();
    return out;
}

// Drains a depth channel into a book on the runtime, as the session's depth task would.
class BookSink {
  public:
    BookSink(rt::Runtime& rt, rt::Receiver<DepthUpdate> rx)
        : rt_(rt), task_(rt::TaskHandle::spawn(rt.executor(), drain(std::move(rx)), "book sink")) {}
    ~BookSink() { run_on(rt_, task_.abort_and_join()); }

    L2Book book() const {
        std::lock_guard lock(mutex_);
        return book_;
    }
    std::uint64_t applied() const {
        std::lock_guard lock(mutex_);
        return book_.update_count;
    }
    // How often a book that held rows was emptied (a clear).
    std::uint64_t emptied() const {
        std::lock_guard lock(mutex_);
        return emptied_;
    }
    bool ended() const { return task_.is_finished(); }

  private:
    asio::awaitable<void> drain(rt::Receiver<DepthUpdate> rx) {
        for (;;) {
            auto u = co_await rx.recv();
            if (!u) co_return;
            std::lock_guard lock(mutex_);
            const bool held = !book_.bids.empty() || !book_.asks.empty();
            apply_update(book_, std::move(*u));
            if (held && book_.bids.empty() && book_.asks.empty()) ++emptied_;
        }
    }

    rt::Runtime& rt_;
    mutable std::mutex mutex_;
    L2Book book_{"AAPL"};
    std::uint64_t emptied_ = 0;
    rt::TaskHandle task_;
};

// The relay's own book, as the envelopes it sends build it (a snapshot is its whole book): what a
// client's book must come to. Its observer goes into the simulator's configuration.
class RelayBook {
  public:
    std::function<void(std::uint64_t, const L2Envelope&)> observer() {
        return [this](std::uint64_t, const L2Envelope& env) {
            std::lock_guard lock(mutex_);
            ++sent_;
            if (const auto* d = std::get_if<msg::Depth>(&env.message)) {
                apply_update(book_, DepthUpdate{d->position, book_side_from_text(d->side),
                                                depth_operation_from_code(d->operation), d->price,
                                                d->size, d->exchange});
            } else if (const auto* s = std::get_if<msg::Snapshot>(&env.message)) {
                apply_update(book_, DepthUpdate::clear());
                for (const auto* rows : {&s->bids, &s->asks}) {
                    for (const auto& r : *rows) {
                        apply_update(book_, DepthUpdate{r.position, book_side_from_text(r.side),
                                                        DepthOperation::Insert, r.price, r.size,
                                                        r.exchange});
                    }
                }
            }
        };
    }
    L2Book book() const {
        std::lock_guard lock(mutex_);
        return book_;
    }
    std::uint64_t sent() const {
        std::lock_guard lock(mutex_);
        return sent_;
    }

  private:
    mutable std::mutex mutex_;
    L2Book book_{"AAPL"};
    std::uint64_t sent_ = 0;
};

// Two books hold the same rows: position by position, price, size and exchange.
inline bool same_rows(const L2Book& a, const L2Book& b) {
    const auto same_side = [](const BookRows& x, const BookRows& y) {
        if (x.size() != y.size()) return false;
        for (const auto& [pos, row] : x) {
            const auto it = y.find(pos);
            if (it == y.end() || it->second.price != row.price || it->second.size != row.size ||
                it->second.exchange != row.exchange)
                return false;
        }
        return true;
    };
    return same_side(a.bids, b.bids) && same_side(a.asks, b.asks);
}

// A throw-away CA with a server certificate for localhost, 127.0.0.1 and ::1; clients trust it
// through `trust()` alone.
struct LoopbackPki {
    devkit::TestPki pki = *devkit::make_test_pki();
    net::TlsTrust trust() const { return {pki.ca_cert_pem}; }
};

}  // namespace quorvane::testing
