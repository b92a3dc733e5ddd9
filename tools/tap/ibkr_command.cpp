#include "ibkr_command.hpp"

#include "record_json.hpp"
#include "run_until.hpp"

#include "quorvane/broker/ibkr/ibkr_client.hpp"
#include "quorvane/core/log.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <future>
#include <iostream>
#include <mutex>

namespace quorvane::tap {

namespace asio = boost::asio;

namespace {

std::mutex g_out;

template <class T>
rt::TaskHandle drain(rt::Executor ex, rt::Receiver<T> rx) {
    return rt::TaskHandle::spawn(
        ex,
        [](rt::Receiver<T> rx) -> asio::awaitable<void> {
            for (;;) {
                auto v = co_await rx.recv();
                if (!v) break;
                std::lock_guard lock(g_out);
                std::cout << record_json(*v) << '\n';
            }
        }(std::move(rx)),
        "tap drain");
}

}  // namespace

int run_ibkr(const IbkrOptions& options) {
    auto& lg = log::target("quorvane_tap");
    const auto colon = options.address.rfind(':');
    unsigned long port = 0;
    try {
        if (colon != std::string::npos) port = std::stoul(options.address.substr(colon + 1));
    } catch (const std::exception&) {
        port = 0;
    }
    if (colon == std::string::npos || colon == 0 || port == 0 || port > 65535) {
        lg.error("gateway address must be HOST:PORT, got '{}'", options.address);
        return 1;
    }
    config::Args args;
    args.host = options.address.substr(0, colon);
    args.port = static_cast<std::uint16_t>(port);
    args.client_id = options.client_id;
    args.ibkr_rows = options.rows;
    std::string symbol = options.symbol;
    std::transform(symbol.begin(), symbol.end(), symbol.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });

    rt::Runtime runtime(2);
    auto ex = runtime.executor();
    auto [stop_tx, stop_rx] = rt::stop_signal(ex);
    // A future needs a default-constructible value: the result travels in an optional.
    auto subscribed =
        asio::co_spawn(
            ex,
            [](rt::Executor ex, config::Args args, std::string symbol, rt::StopSignal stop)
                -> asio::awaitable<std::optional<Result<ibkr_client::BrokerFeeds>>> {
                // Rows as the gateway numbers them: what the tap shows is the gateway's own word.
                ibkr_client::Options options;
                options.depth_rows = ibkr_client::DepthRows::AsSent;
                co_return co_await ibkr_client::subscribe(ex, args, symbol, stop, options);
            }(ex, args, symbol, stop_rx),
            asio::use_future)
            .get();
    auto& feeds = *subscribed;
    if (!feeds) {
        lg.error("{}", feeds.error().text);
        runtime.shutdown();
        return 1;
    }
    std::vector<rt::TaskHandle> drains;
    drains.push_back(drain(ex, std::move(feeds->depth)));
    drains.push_back(drain(ex, std::move(feeds->trades)));
    drains.push_back(drain(ex, std::move(feeds->volume)));
    drains.push_back(drain(ex, std::move(feeds->company)));

    RunUntil until(ex, options.seconds);
    // A lost gateway is connected again, as in a session; should the broker side end all the
    // same (its channels with it), so does the run.
    until.or_when_done(drains.front());
    until.wait();
    stop_tx.send(true);
    // The broker side ends at the stop; the drains then take what is left and end.
    asio::co_spawn(
        ex,
        [](std::vector<rt::TaskHandle> drains, rt::TaskHandle broker) -> asio::awaitable<void> {
            co_await broker.join_to_end();
            for (auto& d : drains) co_await d.join_to_end();
        }(drains, std::move(feeds->task)),
        asio::use_future)
        .get();
    {
        std::lock_guard lock(g_out);
        std::cout.flush();
    }
    until.finish();
    runtime.shutdown();
    return 0;
}

}  // namespace quorvane::tap
