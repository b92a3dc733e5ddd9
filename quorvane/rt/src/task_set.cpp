/*
 * Keeps the handles of running tasks in a vector under a mutex and ends them as a group.
 * take_all() marks the set stopped and moves the handles out, so stop() and stop_for() abort and
 * wait on a private list without holding the lock. Finished handles are pruned whenever a task is
 * added or the running ones are counted.
 */
#include "quorvane/rt/task_set.hpp"

#include "quorvane/rt/race.hpp"
#include "quorvane/rt/tokens.hpp"

#include <boost/asio/steady_timer.hpp>

#include <thread>

namespace quorvane::rt {

namespace {

using Clock = std::chrono::steady_clock;
// Polled, not waited on: callers are outside the runtime, and a stop is rare.
constexpr std::chrono::milliseconds kPoll{2};

// Gives the join a value, since race() keeps results in optionals and an optional cannot hold
// void.
asio::awaitable<bool> joined(TaskHandle task) {
    co_await task.join();
    co_return true;
}

void prune(std::vector<TaskHandle>& tasks) {
    std::erase_if(tasks, [](const TaskHandle& t) { return t.is_finished(); });
}

}  // namespace

TaskSet::~TaskSet() {
    for (auto& t : tasks_) t.abort();
}

TaskSet::TaskSet(TaskSet&& other) noexcept {
    std::lock_guard lock(other.mutex_);
    tasks_ = std::move(other.tasks_);
    stopped_ = other.stopped_;
}

TaskSet& TaskSet::operator=(TaskSet&& other) noexcept {
    // Needed before the lock below, which would otherwise take the same mutex twice.
    if (this == &other) return *this;
    std::scoped_lock lock(mutex_, other.mutex_);
    for (auto& t : tasks_) t.abort();
    tasks_ = std::move(other.tasks_);
    stopped_ = other.stopped_;
    return *this;
}

void TaskSet::add(TaskHandle task) {
    std::lock_guard lock(mutex_);
    if (stopped_) {
        task.abort();
        return;
    }
    prune(tasks_);
    tasks_.push_back(std::move(task));
}

TaskHandle TaskSet::spawn(Executor ex, asio::awaitable<void> body, std::string name) {
    auto task = TaskHandle::spawn(std::move(ex), std::move(body), std::move(name));
    add(task);
    return task;
}

std::size_t TaskSet::running() {
    std::lock_guard lock(mutex_);
    prune(tasks_);
    return tasks_.size();
}

// Flag and list change under one lock, so a concurrent add() either lands in the returned list or
// sees the set stopped and aborts its task.
std::vector<TaskHandle> TaskSet::take_all() {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    return std::exchange(tasks_, {});
}

asio::awaitable<void> TaskSet::stop(std::chrono::milliseconds grace) {
    auto tasks = take_all();
    if (grace.count() > 0) {
        // One deadline for all tasks: with a grace of 100 ms, a first task that ends after 70 ms
        // leaves 30 ms for the next.
        asio::steady_timer timer(co_await asio::this_coro::executor, Clock::now() + grace);
        for (auto& t : tasks) {
            if (t.is_finished()) continue;
            auto r = co_await race(Bias::Priority, joined(t), timer.async_wait(use_tuple));
            if (r.winner == 1) break;  // the grace is over
        }
    }
    // All are aborted before any is awaited, so they unwind side by side.
    for (auto& t : tasks) t.abort();
    co_await clear_cancellation();
    for (auto& t : tasks) co_await t.join_to_end();
}

std::vector<std::string> TaskSet::stop_for(std::chrono::milliseconds limit) {
    auto tasks = take_all();
    for (auto& t : tasks) t.abort();
    const auto deadline = Clock::now() + limit;
    std::vector<std::string> left;
    for (auto& t : tasks) {
        while (!t.is_finished() && Clock::now() < deadline) std::this_thread::sleep_for(kPoll);
        // Past the shared deadline the remaining tasks are still checked once, so one stuck task
        // does not get finished ones reported.
        if (!t.is_finished()) left.push_back(t.name());
    }
    return left;
}

bool TaskSet::wait_idle(std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    // Counted afresh each round with the lock released in between, so tasks added meanwhile are
    // waited for too.
    while (running() > 0) {
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(kPoll);
    }
    return true;
}

}  // namespace quorvane::rt
