#pragma once
// Everything one viewing session needs from the broker, in one call: the connection, the depth,
// trade and RT Volume subscriptions, the company line, and, when the connection is lost mid-session
// (the gateway, or the tunnel to it), a new one with fresh subscriptions, until the session's stop.
#include "quorvane/broker/ibkr/ibkr.hpp"
#include "quorvane/feed/channels.hpp"
#include "quorvane/feed/reconnect.hpp"
#include "quorvane/rt/stop.hpp"

#include <chrono>

namespace quorvane::ibkr_client {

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

// Connects, then starts the broker side of the session, which fills the depth, trades, volume
// and company channels; the gateway sends no status texts or LULD bands, so those two senders
// are closed at once. The broker side ends at the stop signal (releasing the connection) or once
// the depth, trades or volume consumer has gone; aborting its task ends it at once. Until then
// the channels stay open, across reconnects too. `symbol` is already trimmed and upper-cased. The
// error is the first connection's; later losses are made good inside the task.
boost::asio::awaitable<Result<rt::TaskHandle>> subscribe(rt::Executor ex, ibkr::Gateway gateway,
                                                         std::string symbol, FeedSenders senders,
                                                         rt::StopSignal stop, Options options = {});

}  // namespace quorvane::ibkr_client
