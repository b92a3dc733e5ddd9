#include "tunnel_command.hpp"

#include "run_until.hpp"

#include "quorvane/core/log.hpp"
#include "quorvane/rt/stop.hpp"
#include "quorvane/tunnel/tunnel_client.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <future>
#include <iostream>
#include <mutex>

namespace quorvane::tap {

namespace asio = boost::asio;

int run_tunnel(const TunnelOptions& options) {
    rt::Runtime runtime(2);
    auto ex = runtime.executor();
    std::string key;
    if (const char* k = std::getenv("QUORVANE_API_KEY"); k != nullptr) key = k;

    auto [stop_tx, stop_rx] = rt::stop_signal(ex);
    auto tunnel = tunnel_client::start_tunnel(runtime.net_executor(), options.url, std::move(key),
                                              options.service, std::move(stop_rx));
    if (!tunnel) {
        log::target("quorvane_tap").error("{}", tunnel.error().text);
        runtime.shutdown();
        return 1;
    }
    const auto& address = tunnel->address;
    const nlohmann::json listening = {
        {"listening", address.address().to_string() + ":" + std::to_string(address.port())}};
    std::cout << listening.dump() << std::endl;

    tools::RunUntil until(ex, options.seconds);
    until.wait();
    // The tunnel closes its connection ("shutdown") and its sessions before its task ends.
    stop_tx.send(true);
    asio::co_spawn(
        ex, [](rt::TaskHandle t) -> asio::awaitable<void> { co_await t.join(); }(tunnel->task),
        asio::use_future)
        .get();
    until.finish();
    runtime.shutdown();
    return 0;
}

}  // namespace quorvane::tap
