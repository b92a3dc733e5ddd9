#pragma once
// A watched value: one sender publishes, any number of receivers read the latest value and can
// wait for the next change. A receiver whose sender has gone sees that as the end (for a stop
// signal: stop).
#include "quorvane/rt/detail/wait_list.hpp"
#include "quorvane/rt/runtime.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>
#include <utility>

namespace quorvane::rt {

namespace detail {

template <class T>
struct WatchState {
    Executor ex;
    std::mutex mutex;
    T value;
    std::uint64_t version = 0;
    bool sender_alive = true;
    WaitList waiters;

    WatchState(Executor e, T v) : ex(std::move(e)), value(std::move(v)) {}
};

}  // namespace detail

template <class T>
class WatchReceiver {
  public:
    explicit WatchReceiver(std::shared_ptr<detail::WatchState<T>> s) : s_(std::move(s)) {
        std::lock_guard lock(s_->mutex);
        seen_ = s_->version;
    }

    T borrow() const {
        std::lock_guard lock(s_->mutex);
        return s_->value;
    }

    bool sender_alive() const {
        std::lock_guard lock(s_->mutex);
        return s_->sender_alive;
    }

    // True if a value was published that this receiver has not waited past yet.
    bool has_changed() const {
        std::lock_guard lock(s_->mutex);
        return s_->version != seen_;
    }

    // Waits for a change after the last one this receiver saw (one that already happened counts).
    // True when the value changed; false when the sender is gone.
    asio::awaitable<bool> changed() {
        auto s = s_;
        bool fresh = false;
        bool decided = false;
        // A wake-up only means "look again": the condition is re-checked under the lock.
        while (!decided) {
            co_await detail::async_wait_until(
                s, &detail::WatchState<T>::waiters,
                [&] {
                    fresh = s->version != seen_;
                    if (fresh) seen_ = s->version;
                    decided = fresh || !s->sender_alive;
                    return decided;
                },
                asio::use_awaitable);
        }
        co_return fresh;
    }

    // Waits until the value satisfies `pred`; false if the sender went first.
    template <class Pred>
    asio::awaitable<bool> wait_for(Pred pred) {
        // GCC 12 miscompiles co_await inside a condition; keep awaits as plain statements.
        bool alive = true;
        while (!pred(borrow())) {
            if (!alive) co_return false;
            alive = co_await changed();
        }
        co_return true;
    }

  private:
    std::shared_ptr<detail::WatchState<T>> s_;
    std::uint64_t seen_ = 0;
};

template <class T>
class WatchSender {
  public:
    explicit WatchSender(std::shared_ptr<detail::WatchState<T>> s) : s_(std::move(s)) {}
    WatchSender(WatchSender&& o) noexcept = default;
    WatchSender& operator=(WatchSender&& o) noexcept {
        close();
        s_ = std::move(o.s_);
        return *this;
    }
    WatchSender(const WatchSender&) = delete;
    WatchSender& operator=(const WatchSender&) = delete;
    ~WatchSender() { close(); }

    // Publishes a value and wakes every waiting receiver, even when the value is the same.
    void send(T value) {
        if (!s_) return;
        std::lock_guard lock(s_->mutex);
        s_->value = std::move(value);
        ++s_->version;
        s_->waiters.wake_all();
    }

    T borrow() const {
        std::lock_guard lock(s_->mutex);
        return s_->value;
    }

    WatchReceiver<T> subscribe() const { return WatchReceiver<T>(s_); }

    void close() {
        if (!s_) return;
        auto s = std::move(s_);
        std::lock_guard lock(s->mutex);
        s->sender_alive = false;
        s->waiters.wake_all();
    }

  private:
    std::shared_ptr<detail::WatchState<T>> s_;
};

template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> watch(Executor ex, T initial) {
    auto s = std::make_shared<detail::WatchState<T>>(std::move(ex), std::move(initial));
    WatchReceiver<T> rx(s);
    return {WatchSender<T>(std::move(s)), std::move(rx)};
}

}  // namespace quorvane::rt
