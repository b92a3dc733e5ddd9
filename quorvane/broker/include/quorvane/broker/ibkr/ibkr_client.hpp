#pragma once
// Everything one viewing session needs from the broker, in one call: the connection, the depth,
// trade and RT Volume subscriptions, the company line once, and the connection held until the
// session's stop signal.
#include "quorvane/broker/ibkr/ibkr.hpp"
#include "quorvane/rt/stop.hpp"

#include <vector>

namespace quorvane::ibkr_client {

// Capacity of the company line's channel.
inline constexpr std::size_t kCompanyCapacity = 4;

struct BrokerFeeds {
    rt::Receiver<DepthUpdate> depth;
    rt::Receiver<TradeUpdate> trades;
    rt::Receiver<RtVolumeUpdate> volume;
    rt::Receiver<CompanyInfoUpdate> company;
    // The subscriptions, the company task and the release task. They end on their own (see
    // ibkr.hpp); their owner aborts what is left when it goes.
    std::vector<rt::TaskHandle> tasks;
};

// `symbol` is already trimmed and upper-cased. The error is the connection's.
boost::asio::awaitable<Result<BrokerFeeds>> subscribe(rt::Executor ex, config::Args args,
                                                      std::string symbol, rt::StopSignal stop);

}  // namespace quorvane::ibkr_client
