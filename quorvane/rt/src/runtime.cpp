/*
 * Runs the pool and network threads, and implements the handle through which a coroutine is
 * aborted and awaited. A spawned body and its abort signal share one strand. When the body ends,
 * its completion handler logs any failure and then publishes true on a watched boolean, which
 * is_finished() and the joins read. That handler also shares ownership of the task's state, so
 * dropping a handle does not end its task.
 */
#include "quorvane/rt/runtime.hpp"
#include "quorvane/core/log.hpp"
#include "quorvane/rt/task.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

namespace quorvane::rt {

Runtime::Runtime(unsigned threads)
    : work_(asio::make_work_guard(ctx_)), net_work_(asio::make_work_guard(net_ctx_)) {
    // hardware_concurrency() may return 0, hence the floor of two. If it reports 8, the pool gets
    // 8 threads and the network thread makes nine.
    if (threads == 0) threads = std::max(2u, std::thread::hardware_concurrency());
    threads_.reserve(threads + 1);
    for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { ctx_.run(); });
    threads_.emplace_back([this] { net_ctx_.run(); });
}

Runtime::~Runtime() {
    shutdown();
}

void Runtime::shutdown() {
    work_.reset();
    net_work_.reset();
    // Dropping the work guards alone would let run() go on until every pending operation
    // completed; stop() makes it return without running the handlers still queued.
    ctx_.stop();
    net_ctx_.stop();
    for (auto& t : threads_) {
        if (!t.joinable()) continue;
        // Called from one of our own threads (a task closing the program): it cannot join itself.
        if (t.get_id() == std::this_thread::get_id()) {
            t.detach();
        } else {
            t.join();
        }
    }
    // A std::thread destroyed while joinable terminates the program, so each was joined or
    // detached above. A second call finds the vector empty.
    threads_.clear();
}

namespace detail {

TaskState::TaskState(Executor ex, std::string n)
    : strand(asio::make_strand(ex)),
      done_tx(watch<bool>(ex, false).first),
      done_rx(done_tx.subscribe()),
      name(std::move(n)) {}

void report_task_end(const std::string& name, std::exception_ptr e) {
    if (!e) return;
    auto& log = quorvane::log::target("quorvane::rt");
    try {
        std::rethrow_exception(e);
    } catch (const boost::system::system_error& err) {
        if (err.code() == asio::error::operation_aborted) {
            log.debug("Task {} aborted", name);
        } else {
            log.error("Task {} failed: {}", name, err.what());
        }
    } catch (const std::exception& err) {
        log.error("Task {} failed: {}", name, err.what());
    } catch (...) {
        log.error("Task {} failed", name);
    }
}

}  // namespace detail

TaskHandle TaskHandle::spawn(Executor ex, asio::awaitable<void> body, std::string name) {
    TaskHandle h;
    h.s_ = std::make_shared<detail::TaskState>(std::move(ex), std::move(name));
    auto s = h.s_;
    asio::co_spawn(s->strand, std::move(body),
                   asio::bind_cancellation_slot(s->abort.slot(), [s](std::exception_ptr e) {
                       detail::report_task_end(s->name, e);
                       // Sent last, so whoever wakes from join() finds a failure already logged.
                       s->done_tx.send(true);
                   }));
    return h;
}

void TaskHandle::abort() const {
    if (!s_) return;
    auto s = s_;
    // The signal is not thread-safe; the task's strand is where its operations live.
    asio::post(s->strand, [s] { s->abort.emit(asio::cancellation_type::terminal); });
}

asio::awaitable<void> TaskHandle::join() const {
    if (!s_) co_return;
    // A copy, because waiting advances the receiver's seen version: several joins can wait at once
    // without disturbing each other or done_rx.
    WatchReceiver<bool> rx = s_->done_rx;
    co_await rx.wait_for([](bool done) { return done; });
}

asio::awaitable<void> TaskHandle::abort_and_join() const {
    if (!s_) co_return;
    abort();
    co_await clear_cancellation();
    co_await join_to_end();
}

asio::awaitable<void> TaskHandle::join_to_end() const {
    if (!s_) co_return;
    // Even if this task is cancelled (again) while it waits, the child must end first: its
    // frame may point into ours.
    while (!is_finished()) {
        // Repeated each round: a cancellation swallowed below would otherwise make the next
        // co_await throw at once, and the loop would spin.
        co_await asio::this_coro::reset_cancellation_state();
        try {
            co_await join();
        } catch (...) {
        }
    }
}

const std::string& TaskHandle::name() const {
    static const std::string none;
    return s_ ? s_->name : none;
}

// A handle without a task counts as finished.
bool TaskHandle::is_finished() const {
    return !s_ || s_->done_rx.borrow();
}

}  // namespace quorvane::rt
