#pragma once
// An executor for the completions of a read loop that often completes at once: a WebSocket
// stream with many small messages already buffered hands each one over as a separate posted
// completion, and the runtime polls the system for I/O between every two handlers it runs (one
// system call per message). Bound to this executor, such completions run back to back inside
// one handler of the runtime instead: the first is posted as usual, and every completion posted
// while that handler runs is queued and run by it, in order, before it returns. Nothing is run
// re-entrantly, so a read loop resumed this way never grows the stack.
//
// Asio has no such executor; this one is kept to what the read loops need.
#include "quorvane/rt/runtime.hpp"

#include <boost/asio/execution.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>

#include <concepts>
#include <deque>
#include <memory>
#include <type_traits>
#include <utility>

namespace quorvane::rt {

namespace detail {

class BatchQueue {
  public:
    struct Fn {
        virtual ~Fn() = default;
        virtual void operator()() = 0;
    };
    template <class F>
    struct FnOf final : Fn {
        explicit FnOf(F f) : f(std::move(f)) {}
        void operator()() override { f(); }
        F f;
    };

    static BatchQueue& here() {
        thread_local BatchQueue q;
        return q;
    }

    bool running() const { return running_; }
    void push(std::unique_ptr<Fn> fn) { items_.push_back(std::move(fn)); }

    // Runs `first`, then everything queued meanwhile, until nothing is left.
    void run(std::unique_ptr<Fn> first) {
        running_ = true;
        struct Reset {
            BatchQueue& q;
            ~Reset() { q.running_ = false; }
        } reset{*this};
        (*first)();
        while (!items_.empty()) {
            auto next = std::move(items_.front());
            items_.pop_front();
            (*next)();
        }
    }

  private:
    std::deque<std::unique_ptr<Fn>> items_;
    bool running_ = false;
};

}  // namespace detail

class BatchingExecutor {
  public:
    // A template that is never one for a BatchingExecutor: copying one must not weigh a
    // conversion of it into an Executor (clang then asks whether it is an executor while it is
    // still deciding that, and gives up).
    template <class E>
    requires(!std::same_as<std::remove_cvref_t<E>, BatchingExecutor> &&
             std::convertible_to<E, Executor>) explicit BatchingExecutor(E&& inner)
        : inner_(std::forward<E>(inner)) {}

    asio::execution_context& query(asio::execution::context_t) const noexcept {
        return asio::query(inner_, asio::execution::context);
    }
    static constexpr asio::execution::blocking_t query(asio::execution::blocking_t) noexcept {
        return asio::execution::blocking.never;
    }

    template <class F>
    void execute(F f) const {
        using Queue = detail::BatchQueue;
        auto fn = std::make_unique<Queue::FnOf<F>>(std::move(f));
        if (Queue::here().running()) {
            Queue::here().push(std::move(fn));
            return;
        }
        asio::post(inner_, [fn = std::move(fn)]() mutable { Queue::here().run(std::move(fn)); });
    }

    friend bool operator==(const BatchingExecutor& a, const BatchingExecutor& b) noexcept {
        return a.inner_ == b.inner_;
    }
    friend bool operator!=(const BatchingExecutor& a, const BatchingExecutor& b) noexcept {
        return !(a == b);
    }

  private:
    Executor inner_;
};

}  // namespace quorvane::rt
