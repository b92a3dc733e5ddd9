#pragma once
// The relay feed over WebSocket.
#include "quorvane/feed/channels.hpp"
#include "quorvane/feed/recorder.hpp"
#include "quorvane/net/trust.hpp"
#include "quorvane/rt/stop.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <string>

namespace quorvane::ws_client {

inline constexpr std::chrono::seconds RELAY_RECONNECT_DELAY_WS{5};

// Runs until the stop signal asks for a stop, or a main consumer goes. Reconnects without limit.
// Owns everything it is given. `trust` replaces the system's roots for wss (tests); a recorder
// receives every frame as it arrived.
boost::asio::awaitable<void> subscribe(std::string symbol, std::string url, rt::StopSignal stop,
                                       FeedSenders senders, bool luld_enabled,
                                       net::TlsTrust trust = {},
                                       feed::RecorderPtr recorder = nullptr);

}  // namespace quorvane::ws_client
