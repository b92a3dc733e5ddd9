#pragma once
// How a tap run ends: its time limit, SIGINT/SIGTERM, or a task of its own ending by itself,
// whichever comes first.
#include "quorvane/rt/task.hpp"

#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>

#include <future>
#include <mutex>

namespace quorvane::tap {

class RunUntil {
  public:
    // `seconds` 0: no time limit.
    RunUntil(rt::Executor ex, double seconds);
    ~RunUntil();
    RunUntil(const RunUntil&) = delete;
    RunUntil& operator=(const RunUntil&) = delete;

    // The run also ends when `task` does.
    void or_when_done(rt::TaskHandle task);
    // Blocks until the first of them.
    void wait();
    // Stops listening for signals and time; before the runtime shuts down.
    void finish();

  private:
    void stop();

    rt::Executor ex_;
    std::promise<void> stopped_;
    std::once_flag once_;
    boost::asio::signal_set signals_;
    boost::asio::steady_timer limit_;
    rt::TaskHandle watcher_;
};

}  // namespace quorvane::tap
