#pragma once
// Everything one viewing session needs from the broker, in one call: the connection, the depth,
// trade and RT Volume subscriptions, the company line, and, when the connection is lost mid-session
// (the gateway, or the tunnel to it), a new one with fresh subscriptions, until the session's stop.
#include "quorvane/broker/ibkr/ibkr.hpp"
#include "quorvane/feed/reconnect.hpp"
#include "quorvane/rt/stop.hpp"

#include <chrono>

namespace quorvane::ibkr_client {

// Capacity of the company line's channel.
inline constexpr std::size_t kCompanyCapacity = 4;
// A lost connection is made again after the QUIC relay client's delay: the gateway is reached
// through the same relay, over QUIC, and a relay that is restarting needs the same time.
inline constexpr std::chrono::seconds kReconnectDelay = feed::QUIC_RECONNECT_DELAY;

// What the depth channel carries.
enum class DepthRows {
    BookSlots,  // slot writes that make the book equal the gateway's rows (depth_list.hpp)
    AsSent,     // one converted record per gateway row, its position as the gateway numbers it
};

struct Options {
    DepthRows depth_rows = DepthRows::BookSlots;
    std::chrono::steady_clock::duration reconnect_delay = kReconnectDelay;
};

struct BrokerFeeds {
    rt::Receiver<DepthUpdate> depth;
    rt::Receiver<TradeUpdate> trades;
    rt::Receiver<RtVolumeUpdate> volume;
    rt::Receiver<CompanyInfoUpdate> company;
    // The broker side of the session. It ends at the stop signal (releasing the connection) or
    // once the depth, trades or volume consumer has gone; aborting it ends it at once. Until then
    // the channels stay open, across reconnects too.
    rt::TaskHandle task;
};

// `symbol` is already trimmed and upper-cased. The error is the first connection's; later losses
// are made good inside the task.
boost::asio::awaitable<Result<BrokerFeeds>> subscribe(rt::Executor ex, config::Args args,
                                                      std::string symbol, rt::StopSignal stop,
                                                      Options options = {});

}  // namespace quorvane::ibkr_client
