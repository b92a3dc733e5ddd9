#pragma once
// A value behind an asynchronous lock. The guard may be held across awaits; waiters are served
// in arrival order (the lock is handed straight to the next one), and a waiting lock can be
// cancelled with its task.
#include "quorvane/rt/detail/wait_list.hpp"
#include "quorvane/rt/runtime.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>
#include <optional>
#include <utility>

namespace quorvane::rt {

namespace detail {
struct LockState {
    Executor ex;
    std::mutex mutex;
    bool locked = false;
    WaitList waiters;

    explicit LockState(Executor e) : ex(std::move(e)) {}
};
}  // namespace detail

template <class T>
class AsyncMutex {
  public:
    class Guard {
      public:
        Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
        Guard& operator=(Guard&&) = delete;
        Guard(const Guard&) = delete;
        ~Guard() { unlock(); }

        T& operator*() const { return m_->value_; }
        T* operator->() const { return &m_->value_; }

        void unlock() {
            if (m_) std::exchange(m_, nullptr)->release();
        }

      private:
        friend class AsyncMutex;
        explicit Guard(AsyncMutex* m) : m_(m) {}
        AsyncMutex* m_;
    };

    explicit AsyncMutex(Executor ex, T value = T{})
        : s_(std::make_shared<detail::LockState>(std::move(ex))), value_(std::move(value)) {}
    AsyncMutex(const AsyncMutex&) = delete;
    AsyncMutex& operator=(const AsyncMutex&) = delete;

    asio::awaitable<Guard> lock() {
        auto s = s_;
        // A waiter that is woken already owns the lock: release() hands it over.
        co_await detail::async_wait_until(
            s, &detail::LockState::waiters,
            [&] {
                if (s->locked) return false;
                s->locked = true;
                return true;
            },
            asio::use_awaitable);
        co_return Guard(this);
    }

    std::optional<Guard> try_lock() {
        std::lock_guard lock(s_->mutex);
        if (s_->locked) return std::nullopt;
        s_->locked = true;
        return Guard(this);
    }

  private:
    void release() {
        std::lock_guard lock(s_->mutex);
        if (!s_->waiters.wake_one()) s_->locked = false;
    }

    std::shared_ptr<detail::LockState> s_;
    T value_;
};

}  // namespace quorvane::rt
