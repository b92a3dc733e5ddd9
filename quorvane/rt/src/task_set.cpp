#include "quorvane/rt/task_set.hpp"

#include <thread>

namespace quorvane::rt {

namespace {

using Clock = std::chrono::steady_clock;
// Polled, not waited on: callers are outside the runtime, and a stop is rare.
constexpr std::chrono::milliseconds kPoll{2};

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

std::vector<TaskHandle> TaskSet::take_all() {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    return std::exchange(tasks_, {});
}

asio::awaitable<void> TaskSet::stop() {
    auto tasks = take_all();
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
        if (!t.is_finished()) left.push_back(t.name());
    }
    return left;
}

bool TaskSet::wait_idle(std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (running() > 0) {
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(kPoll);
    }
    return true;
}

}  // namespace quorvane::rt
