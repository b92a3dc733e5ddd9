#pragma once
// The asynchronous runtime: one io_context run by a pool of threads. Tasks run on strands of it
// (see task.hpp), so a task's own steps never overlap.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <thread>
#include <vector>

namespace quorvane::rt {

namespace asio = boost::asio;
using Executor = asio::any_io_executor;

class Runtime {
  public:
    explicit Runtime(unsigned threads = 0);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    Executor executor() { return ctx_.get_executor(); }
    asio::io_context& context() { return ctx_; }

    // Lets the threads finish the work in hand and joins them. Idempotent.
    void shutdown();

  private:
    asio::io_context ctx_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::vector<std::thread> threads_;
};

}  // namespace quorvane::rt
