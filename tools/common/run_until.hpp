#pragma once
// How a run of one of our programs ends: its time limit, SIGINT/SIGTERM, or a task of its own
// ending by itself, whichever comes first.
#include "quorvane/rt/task.hpp"

#include <spdlog/spdlog.h>

#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>

#include <functional>
#include <future>
#include <mutex>

namespace quorvane::tools {

class RunUntil {
  public:
    // `seconds` 0: no time limit. A signal is logged to `log` when one is given.
    RunUntil(rt::Executor ex, double seconds, spdlog::logger* log = nullptr);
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
    spdlog::logger* log_;
};

// The tail of a program that serves until it is told to end: waits for SIGINT or SIGTERM
// (logged), calls `stop`, shuts the runtime down, and gives the exit status.
int serve_until_signal(rt::Runtime& runtime, spdlog::logger& log,
                       const std::function<void()>& stop);

}  // namespace quorvane::tools
