#pragma once
// Abortable tasks. Each task runs on a strand of its own, so aborting it (a terminal
// cancellation of whatever it awaits, a full channel included) is delivered on that strand.
// No exception escapes a task: one that ends a task is logged.
#include "quorvane/rt/runtime.hpp"
#include "quorvane/rt/watch.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include <memory>
#include <string>

namespace quorvane::rt {

namespace detail {
struct TaskState {
    asio::strand<Executor> strand;
    asio::cancellation_signal abort;
    WatchSender<bool> done_tx;
    WatchReceiver<bool> done_rx;
    std::string name;

    TaskState(Executor ex, std::string n);
};
void report_task_end(const std::string& name, std::exception_ptr e);
}  // namespace detail

class TaskHandle {
  public:
    TaskHandle() = default;

    // Starts `body` on a new strand of `ex`. The name appears in the log if the task fails.
    static TaskHandle spawn(Executor ex, asio::awaitable<void> body, std::string name = "task");

    // Requests a terminal cancellation of what the task awaits now. Safe from any thread.
    void abort() const;

    // Completes when the task has ended (returned, failed or been aborted).
    asio::awaitable<void> join() const;

    bool is_finished() const;
    bool valid() const { return static_cast<bool>(s_); }
    const std::string& name() const;

    // Waits for the end, even when the calling task is itself being cancelled: a parent that
    // unwinds must not leave a child running on the parent's locals. A parent that may have been
    // cancelled already awaits clear_cancellation() right before (see below).
    asio::awaitable<void> join_to_end() const;
    // Aborts, then join_to_end().
    asio::awaitable<void> abort_and_join() const;

  private:
    std::shared_ptr<detail::TaskState> s_;
};

// Asio refuses every co_await in a coroutine that has been cancelled, before the awaited
// coroutine starts: join_to_end() or abort_and_join() awaited there would throw at once and
// leave the child running on the parent's locals. A parent that ends its children on its way
// out therefore clears its own cancellation first (no suspension, so no abort slips in):
//     co_await rt::clear_cancellation();
//     co_await child.join_to_end();
// A later abort still reaches the parent.
inline asio::this_coro::reset_cancellation_state_0_t clear_cancellation() {
    return asio::this_coro::reset_cancellation_state();
}

}  // namespace quorvane::rt
