#pragma once
// Tasks owned together: each is added as it starts, finished ones are forgotten as new ones
// come, and all of them end together, from a task or from a thread outside the runtime. Once the
// set is stopped, a task added to it is aborted at once: nothing started late outlives its owner.
// A set that goes away (its owner unwinding) aborts what it still holds. Safe from any thread.
#include "quorvane/rt/task.hpp"

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

namespace quorvane::rt {

class TaskSet {
  public:
    TaskSet() = default;
    ~TaskSet();
    TaskSet(TaskSet&& other) noexcept;
    TaskSet& operator=(TaskSet&& other) noexcept;
    TaskSet(const TaskSet&) = delete;
    TaskSet& operator=(const TaskSet&) = delete;

    void add(TaskHandle task);
    TaskHandle spawn(Executor ex, asio::awaitable<void> body, std::string name);

    // Tasks still running.
    std::size_t running();

    // From a task: stops the set, lets the tasks end on their own for up to `grace` (they were
    // asked to by other means, a stop signal say), aborts the rest and waits for each to end. A
    // caller that may have been cancelled itself awaits clear_cancellation() first (task.hpp).
    asio::awaitable<void> stop(std::chrono::milliseconds grace = std::chrono::milliseconds(0));

    // From a thread that is not one of the runtime's: stops the set, aborts every task and waits
    // up to `limit` for them to unwind (a runtime torn down under them would never free their
    // frames). The names of those still running after it.
    std::vector<std::string> stop_for(std::chrono::milliseconds limit);

    // From a thread that is not one of the runtime's: waits up to `limit` for every task to end
    // on its own, without stopping the set. False if some still run.
    bool wait_idle(std::chrono::milliseconds limit);

  private:
    std::vector<TaskHandle> take_all();  // and stop the set

    std::mutex mutex_;
    std::vector<TaskHandle> tasks_;
    bool stopped_ = false;
};

}  // namespace quorvane::rt
