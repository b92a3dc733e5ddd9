/*
 * Turns the records of a feed into lines of text on standard output. drain_feed starts one task
 * per receiver, and each task receives, formats and prints until its receiver has nothing more to
 * give. The tasks share one mutex around std::cout, which keeps lines whole. The handles then go
 * to join_drains, which waits for the tasks and flushes what they printed.
 */
#include "drain.hpp"

#include "record_json.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <iostream>
#include <mutex>

namespace quorvane::tap {

namespace asio = boost::asio;

namespace {

std::mutex g_out;

void print(const std::string& line) {
    std::lock_guard lock(g_out);
    std::cout << line << '\n';
}

template <class T, class Format>
rt::TaskHandle drain(rt::Executor ex, rt::Receiver<T> rx, Format format) {
    // The receiver and the format are parameters, not captures: a coroutine keeps its parameters
    // in its own frame, while captures would die with the temporary lambda at the end of this
    // statement.
    return rt::TaskHandle::spawn(
        ex,
        [](rt::Receiver<T> rx, Format format) -> asio::awaitable<void> {
            for (;;) {
                auto v = co_await rx.recv();
                if (!v) break;
                print(format(*v));
            }
        }(std::move(rx), std::move(format)),
        "tap drain");
}

// The formats are named, not lambdas: one overload set per record type.
template <class T>
std::string as_json(const T& record) {
    return record_json(record);
}

}  // namespace

std::vector<rt::TaskHandle> drain_feed(rt::Executor ex, FeedReceivers rx) {
    std::vector<rt::TaskHandle> drains;
    drains.push_back(drain(ex, std::move(rx.depth), as_json<DepthUpdate>));
    drains.push_back(drain(ex, std::move(rx.trades), as_json<TradeUpdate>));
    drains.push_back(drain(ex, std::move(rx.volume), as_json<RtVolumeUpdate>));
    drains.push_back(drain(ex, std::move(rx.company), as_json<CompanyInfoUpdate>));
    drains.push_back(drain(ex, std::move(rx.status), status_json));
    drains.push_back(drain(ex, std::move(rx.luld), as_json<LuldUpdate>));
    return drains;
}

// Blocks the calling thread until every drain has ended, so it must not be called from the only
// thread that runs ex. print() does not flush, hence the flush at the end.
void join_drains(rt::Executor ex, std::vector<rt::TaskHandle> drains) {
    asio::co_spawn(
        ex,
        [](std::vector<rt::TaskHandle> drains) -> asio::awaitable<void> {
            for (auto& d : drains) co_await d.join();
        }(std::move(drains)),
        asio::use_future)
        .get();
    std::lock_guard lock(g_out);
    std::cout.flush();
}

}  // namespace quorvane::tap
