#pragma once
// A session: one symbol's feed, its six channels and six tasks. Starts are serialised on
// connect_lock; a stop signals every task and feed, then cancels and awaits the tasks.
#include "app_state.hpp"
#include "quorvane/feed/channels.hpp"
#include "quorvane/rt/stop.hpp"
#include "quorvane/source/start_feed.hpp"
#include "shell.hpp"

#include <boost/asio/awaitable.hpp>

#include <string>

namespace quorvane::gui {

// The URL the WebSocket feed is opened with: the remote URL with the key as a query value.
std::string ws_url_with_key(const std::string& remote, const std::optional<std::string>& api_key);

// `symbol` arrives trimmed and upper-cased. Success means the session's tasks run; for the relay
// protocols the feed connects afterwards.
boost::asio::awaitable<Result<void>> connect_inner(AppHandle app, SharedState state,
                                                   std::string symbol);

// A new session's state, after the old one has been stopped and under connect_lock: its book,
// statistics, symbol and company line, and the stop signal its tasks and feed will watch.
boost::asio::awaitable<rt::StopSignal> begin_session(AppHandle app, SharedState state, L2Book book,
                                                     MetricsTracker metrics, std::string symbol,
                                                     std::optional<CompanyInfoPayload> company);

boost::asio::awaitable<void> finish_connect(AppHandle app, SharedState state, std::string symbol,
                                            std::string protocol, rt::StopSignal stop,
                                            FeedReceivers receivers);

// What a connect returns when a disconnect came while it was still connecting.
inline constexpr std::string_view kDisconnectedWhileConnecting =
    source::kDisconnectedWhileConnecting;

// How long a stopped session's feed may take to end on its own (a WebSocket client's Close
// frame and the relay's answer; a broker connection released) before it is cut off: ample on
// any working link, and short enough that a dead one never holds a disconnect up for long.
inline constexpr std::chrono::milliseconds kFeedStopGrace{1000};

// Asks the running session (or the one still connecting) to stop, without waiting for it.
boost::asio::awaitable<void> request_stop(SharedState state);
boost::asio::awaitable<void> disconnect_inner(SharedState state);
boost::asio::awaitable<void> stop_luld_task(SharedState state);

std::string session_title(const std::string& symbol);  // "SYMBOL — mwL2 vVERSION"
std::string idle_title();                              // "mwL2 vVERSION"

}  // namespace quorvane::gui
