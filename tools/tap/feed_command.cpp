/*
 * Runs a relay client over WebSocket or QUIC and prints what arrives on its channels as JSON
 * lines. run_feed builds the request, starts the client on the runtime and gives each receiver a
 * drain task that formats and prints until its channel ends. The calling thread meanwhile blocks
 * in RunUntil. Shutdown has a fixed order: send stop, join the drains, flush, cancel the RunUntil
 * waits, then shut the runtime down.
 */
#include "feed_command.hpp"

#include "record_json.hpp"
#include "run_until.hpp"

#include "quorvane/core/log.hpp"
#include "quorvane/feed/start.hpp"
#include "quorvane/net/url.hpp"
#include "quorvane/rt/task.hpp"

#include <boost/asio/use_future.hpp>

#include <cstdlib>
#include <future>
#include <iostream>
#include <mutex>

namespace quorvane::tap {
namespace {

namespace asio = boost::asio;

// Lines from the six drains never interleave.
std::mutex g_out;

// Callers format the line first, so the lock covers the write alone.
void print(const std::string& line) {
    std::lock_guard lock(g_out);
    std::cout << line << '\n';
}

template <class T, class Format>
rt::TaskHandle drain(rt::Executor ex, rt::Receiver<T> rx, Format format) {
    // The receiver and formatter go in as coroutine parameters, which live in the coroutine frame.
    // As lambda captures they would dangle, because the closure is destroyed when this statement
    // ends while the task runs on.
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

}  // namespace

namespace {

enum class Transport { WebSocket, Quic };

int run_feed(const FeedOptions& options, Transport transport) {
    rt::Runtime runtime(2);
    auto ex = runtime.executor();

    feed::FeedRequest request;
    request.protocol = transport == Transport::WebSocket ? "ws" : "quic";
    request.symbol = options.symbol;
    // Both fields get the same URL; request.protocol tells which transport is wanted.
    request.ws_url = request.quic_url = options.url;
    request.luld_enabled = options.luld;
    // A variable that is set but empty counts as no key.
    if (const char* key = std::getenv("QUORVANE_API_KEY"); key != nullptr && *key != '\0') {
        // Over WebSocket the key travels in the URL; over QUIC in the auth line.
        request.api_key = key;
        request.ws_url = append_api_key(std::move(request.ws_url), key);
    }
    // The file is opened before the client starts, so a bad path ends the run with code 1 without
    // starting it.
    if (options.record) {
        auto recorder = feed::Recorder::open(*options.record);
        if (!recorder) {
            log::target("quorvane_tap").error("{}", recorder.error().text);
            runtime.shutdown();
            return 1;
        }
        request.recorder = std::move(*recorder);
    }
    auto [stop_tx, stop_rx] = rt::stop_signal(ex);
    auto started = feed::start_feed(runtime.net_executor(), ex, std::move(request), stop_rx);
    if (!started) {
        log::target("quorvane_tap").error("{}", started.error().text);
        runtime.shutdown();
        return 1;
    }
    FeedReceivers rx = std::move(*started);

    std::vector<rt::TaskHandle> drains;
    drains.push_back(
        drain(ex, std::move(rx.depth), [](const DepthUpdate& u) { return record_json(u); }));
    drains.push_back(
        drain(ex, std::move(rx.trades), [](const TradeUpdate& u) { return record_json(u); }));
    drains.push_back(
        drain(ex, std::move(rx.volume), [](const RtVolumeUpdate& u) { return record_json(u); }));
    drains.push_back(drain(ex, std::move(rx.company),
                           [](const CompanyInfoUpdate& u) { return record_json(u); }));
    drains.push_back(
        drain(ex, std::move(rx.status), [](const std::string& s) { return status_json(s); }));
    // This channel is drained whether or not options.luld is set.
    drains.push_back(
        drain(ex, std::move(rx.luld), [](const LuldUpdate& u) { return record_json(u); }));

    // Whichever comes first: a signal, the time limit, or the client ending on its own (its
    // channels then end, and with them the drains).
    RunUntil until(ex, options.seconds);
    // The handle is copied, so the depth drain is joined by the watcher here and again in the
    // shutdown below.
    until.or_when_done(drains.front());

    until.wait();
    stop_tx.send(true);
    // The drains are joined, not aborted: each one goes on printing until its channel ends after
    // the stop signal. The future lets this thread, which is no coroutine, wait for them.
    auto joined = asio::co_spawn(
        ex,
        [](std::vector<rt::TaskHandle> drains) -> asio::awaitable<void> {
            for (auto& d : drains) co_await d.join();
        }(drains),
        asio::use_future);
    joined.get();
    {
        std::lock_guard lock(g_out);
        std::cout.flush();
    }
    // Comes before the shutdown because the signal and timer handlers hold a pointer to this local
    // object.
    until.finish();
    runtime.shutdown();
    return 0;
}

}  // namespace

int run_ws(const FeedOptions& options) {
    return run_feed(options, Transport::WebSocket);
}
int run_quic(const FeedOptions& options) {
    return run_feed(options, Transport::Quic);
}

}  // namespace quorvane::tap
