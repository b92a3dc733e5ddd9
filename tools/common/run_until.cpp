#include "run_until.hpp"

namespace quorvane::tools {

namespace asio = boost::asio;

RunUntil::RunUntil(rt::Executor ex, double seconds, spdlog::logger* log)
    : ex_(ex), signals_(ex, SIGINT, SIGTERM), limit_(ex), log_(log) {
    signals_.async_wait([this](const boost::system::error_code& ec, int sig) {
        if (ec) return;
        if (log_) log_->info("signal {}: stopping", sig);
        stop();
    });
    if (seconds > 0) {
        limit_.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(seconds)));
        limit_.async_wait([this](const boost::system::error_code& ec) {
            if (!ec) stop();
        });
    }
}

RunUntil::~RunUntil() {
    finish();
}

void RunUntil::finish() {
    boost::system::error_code ignored;
    signals_.cancel(ignored);
    limit_.cancel();
    if (watcher_.valid()) watcher_.abort();
}

void RunUntil::or_when_done(rt::TaskHandle task) {
    watcher_ = rt::TaskHandle::spawn(
        ex_,
        [](rt::TaskHandle t, RunUntil* self) -> asio::awaitable<void> {
            co_await t.join();
            self->stop();
        }(std::move(task), this),
        "tap watcher");
}

void RunUntil::wait() {
    stopped_.get_future().wait();
}

void RunUntil::stop() {
    std::call_once(once_, [this] { stopped_.set_value(); });
}

int serve_until_signal(rt::Runtime& runtime, spdlog::logger& log,
                       const std::function<void()>& stop) {
    {
        RunUntil until(runtime.executor(), 0, &log);
        until.wait();
    }
    stop();
    runtime.shutdown();
    return 0;
}

}  // namespace quorvane::tools
