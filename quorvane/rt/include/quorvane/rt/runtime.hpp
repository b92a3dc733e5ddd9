#pragma once
// The asynchronous runtime: one io_context run by a pool of threads, and a network thread of its
// own. Tasks run on strands (see task.hpp), so a task's own steps never overlap.
//
// The network feeds run on the network thread. A feed takes many small steps per message (a
// read completion, a buffered message handed over, a decode); on a pool each step can wake the
// other, idle thread (two system calls), which on a busy feed costs more than all the rest. On a
// thread of their own the steps follow each other without waking anybody. Commands and session
// tasks stay on the pool.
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
    // The network thread, for the feed clients.
    Executor net_executor() { return net_ctx_.get_executor(); }

    // Lets the threads finish the work in hand and joins them. Idempotent.
    void shutdown();

  private:
    asio::io_context ctx_;
    asio::io_context net_ctx_{1};
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    asio::executor_work_guard<asio::io_context::executor_type> net_work_;
    std::vector<std::thread> threads_;
};

}  // namespace quorvane::rt
