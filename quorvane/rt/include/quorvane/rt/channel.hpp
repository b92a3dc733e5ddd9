#pragma once
// Bounded multi-producer, single-consumer channel. Sending waits while the channel is full;
// nothing is dropped. When every sender is gone the receiver still gets everything already sent,
// then the end. When the receiver is gone every send (waiting or new) fails.
#include "quorvane/rt/detail/wait_list.hpp"
#include "quorvane/rt/runtime.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cassert>
#include <deque>
#include <memory>
#include <optional>
#include <utility>

namespace quorvane::rt {

namespace detail {

template <class T>
struct ChannelState {
    Executor ex;
    std::mutex mutex;
    std::deque<T> buffer;
    std::size_t capacity;
    std::size_t senders = 1;
    // A send wakes the receiver only once this many values are queued (see wait_filled).
    std::size_t wake_at = 1;
    bool receiver_alive = true;
    WaitList receiver_wait;
    WaitList sender_wait;

    ChannelState(Executor e, std::size_t cap) : ex(std::move(e)), capacity(cap) { assert(cap > 0); }
};

}  // namespace detail

template <class T>
class Sender {
  public:
    Sender() = default;
    explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {}
    Sender(const Sender& o) : s_(o.s_) {
        if (s_) {
            std::lock_guard lock(s_->mutex);
            ++s_->senders;
        }
    }
    Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
    Sender& operator=(Sender o) noexcept {
        std::swap(s_, o.s_);
        return *this;
    }
    ~Sender() { reset(); }

    // Waits for room. False when the receiver is gone (the value is lost with it).
    asio::awaitable<bool> send(T value) {
        if (!s_) co_return false;
        std::optional<bool> outcome;
        auto s = s_;
        {
            // Room now: no suspension, no trip through the executor.
            std::lock_guard lock(s->mutex);
            if (!s->receiver_alive) co_return false;
            if (s->buffer.size() < s->capacity) {
                s->buffer.push_back(std::move(value));
                if (s->buffer.size() >= s->wake_at) s->receiver_wait.wake_one();
                co_return true;
            }
        }
        while (!outcome) {
            try {
                co_await detail::async_wait_until(
                    s, &detail::ChannelState<T>::sender_wait,
                    [&] {
                        if (!s->receiver_alive) {
                            outcome = false;
                        } else if (s->buffer.size() < s->capacity) {
                            s->buffer.push_back(std::move(value));
                            if (s->buffer.size() >= s->wake_at) s->receiver_wait.wake_one();
                            outcome = true;
                        }
                        return outcome.has_value();
                    },
                    asio::use_awaitable);
            } catch (...) {
                // Cancelled, possibly after being woken for free room: pass the wake-up on so
                // another waiting sender is not left parked beside an empty slot.
                std::lock_guard lock(s->mutex);
                if (s->buffer.size() < s->capacity) s->sender_wait.wake_one();
                throw;
            }
        }
        co_return *outcome;
    }

    enum class TrySend { Sent, Full, Closed };

    // Sends without waiting or suspending. The value is moved out only when it was sent, so a
    // caller can fall back to the waiting send() with it.
    TrySend try_send_keep(T& value) {
        if (!s_) return TrySend::Closed;
        std::lock_guard lock(s_->mutex);
        if (!s_->receiver_alive) return TrySend::Closed;
        if (s_->buffer.size() >= s_->capacity) return TrySend::Full;
        s_->buffer.push_back(std::move(value));
        if (s_->buffer.size() >= s_->wake_at) s_->receiver_wait.wake_one();
        return TrySend::Sent;
    }

    // Sends without waiting; false when full or when the receiver is gone.
    bool try_send(T value) {
        if (!s_) return false;
        std::lock_guard lock(s_->mutex);
        if (!s_->receiver_alive || s_->buffer.size() >= s_->capacity) return false;
        s_->buffer.push_back(std::move(value));
        if (s_->buffer.size() >= s_->wake_at) s_->receiver_wait.wake_one();
        return true;
    }

    bool is_closed() const {
        if (!s_) return true;
        std::lock_guard lock(s_->mutex);
        return !s_->receiver_alive;
    }
    explicit operator bool() const { return static_cast<bool>(s_); }

    void reset() {
        if (!s_) return;
        auto s = std::move(s_);
        std::lock_guard lock(s->mutex);
        if (--s->senders == 0) s->receiver_wait.wake_all();
    }

  private:
    std::shared_ptr<detail::ChannelState<T>> s_;
};

template <class T>
class Receiver {
  public:
    Receiver() = default;
    explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& o) noexcept {
        close();
        s_ = std::move(o.s_);
        return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { close(); }

    // The next value, or nothing once every sender is gone and all values were taken.
    asio::awaitable<std::optional<T>> recv() {
        if (!s_) co_return std::nullopt;
        std::optional<T> out;
        bool ended = false;
        auto s = s_;
        {
            std::lock_guard lock(s->mutex);
            out = take_locked(*s);
            if (out || s->senders == 0 || !s->receiver_alive) co_return out;
        }
        while (!out && !ended) {
            co_await detail::async_wait_until(
                s, &detail::ChannelState<T>::receiver_wait,
                [&] {
                    out = take_locked(*s);
                    ended = !out && (s->senders == 0 || !s->receiver_alive);
                    return out || ended;
                },
                asio::use_awaitable);
        }
        co_return out;
    }

    // Waits until at least `n` values are queued (at most the capacity), or the end. A
    // receiver that drains on its own schedule uses it to wake only when the channel fills,
    // instead of once per value.
    asio::awaitable<void> wait_filled(std::size_t n) {
        if (!s_) co_return;
        auto s = s_;
        {
            std::lock_guard lock(s->mutex);
            n = std::clamp<std::size_t>(n, 1, s->capacity);
            if (s->buffer.size() >= n || s->senders == 0 || !s->receiver_alive) co_return;
            s->wake_at = n;
        }
        struct Restore {
            detail::ChannelState<T>* s;
            ~Restore() {
                std::lock_guard lock(s->mutex);
                s->wake_at = 1;
            }
        } restore{s.get()};
        co_await detail::async_wait_until(
            s, &detail::ChannelState<T>::receiver_wait,
            [&] { return s->buffer.size() >= n || s->senders == 0 || !s->receiver_alive; },
            asio::use_awaitable);
    }

    std::size_t capacity() const { return s_ ? s_->capacity : 0; }

    // A value if one is ready now.
    std::optional<T> try_recv() {
        if (!s_) return std::nullopt;
        std::lock_guard lock(s_->mutex);
        return take_locked(*s_);
    }

    // True once every sender is gone and nothing is left to take.
    bool ended() const {
        if (!s_) return true;
        std::lock_guard lock(s_->mutex);
        return s_->senders == 0 && s_->buffer.empty();
    }

    // Drops the receiving end: waiting and later sends fail, values in the channel are lost.
    void close() {
        if (!s_) return;
        auto s = std::move(s_);
        std::lock_guard lock(s->mutex);
        s->receiver_alive = false;
        s->buffer.clear();
        s->sender_wait.wake_all();
        s->receiver_wait.wake_all();
    }

  private:
    static std::optional<T> take_locked(detail::ChannelState<T>& s) {
        if (s.buffer.empty()) return std::nullopt;
        std::optional<T> v(std::move(s.buffer.front()));
        s.buffer.pop_front();
        s.sender_wait.wake_one();
        return v;
    }

    std::shared_ptr<detail::ChannelState<T>> s_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel(Executor ex, std::size_t capacity) {
    auto s = std::make_shared<detail::ChannelState<T>>(std::move(ex), capacity);
    return {Sender<T>(s), Receiver<T>(s)};
}

}  // namespace quorvane::rt
