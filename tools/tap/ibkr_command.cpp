#include "ibkr_command.hpp"

#include "drain.hpp"
#include "run_until.hpp"

#include "quorvane/broker/ibkr/ibkr_client.hpp"
#include "quorvane/core/log.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>

namespace quorvane::tap {

namespace asio = boost::asio;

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
    ibkr::Gateway gateway;
    gateway.host = options.address.substr(0, colon);
    gateway.port = static_cast<std::uint16_t>(port);
    gateway.client_id = options.client_id;
    gateway.rows = options.rows;
    std::string symbol = options.symbol;
    std::transform(symbol.begin(), symbol.end(), symbol.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });

    rt::Runtime runtime(2);
    auto ex = runtime.executor();
    auto [stop_tx, stop_rx] = rt::stop_signal(ex);
    auto channels = make_feed_channels(ex);
    // A future needs a default-constructible value: the result travels in an optional.
    auto subscribed =
        asio::co_spawn(
            ex,
            [](rt::Executor ex, ibkr::Gateway gateway, std::string symbol, FeedSenders senders,
               rt::StopSignal stop) -> asio::awaitable<std::optional<Result<rt::TaskHandle>>> {
                // Rows as the gateway numbers them: what the tap shows is the gateway's own word.
                ibkr_client::Options options;
                options.depth_rows = ibkr_client::DepthRows::AsSent;
                co_return co_await ibkr_client::subscribe(ex, gateway, symbol, std::move(senders),
                                                          stop, options);
            }(ex, gateway, symbol, std::move(channels.first), stop_rx),
            asio::use_future)
            .get();
    auto& broker = *subscribed;
    if (!broker) {
        lg.error("{}", broker.error().text);
        runtime.shutdown();
        return 1;
    }
    auto drains = drain_feed(ex, std::move(channels.second));

    tools::RunUntil until(ex, options.seconds);
    // A lost gateway is connected again, as in a session; should the broker side end all the
    // same (its channels with it), so does the run.
    until.or_when_done(drains.front());
    until.wait();
    // The broker side ends at the stop, and its channels with it; the drains take what is left.
    stop_tx.send(true);
    join_drains(ex, std::move(drains));
    asio::co_spawn(ex, broker->join(), asio::use_future).get();
    until.finish();
    runtime.shutdown();
    return 0;
}

}  // namespace quorvane::tap
