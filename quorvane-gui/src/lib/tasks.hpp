#pragma once
// The six session tasks: the depth pipeline (book, 100 ms frames) and the five forwarders.
#include "app_state.hpp"
#include "quorvane/feed/channels.hpp"
#include "quorvane/rt/stop.hpp"
#include "shell.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>

namespace quorvane::gui {

inline constexpr std::chrono::milliseconds FRAME_PERIOD{100};

// The book's part of a frame: both ladders cut to `depth`, best prices, spread, update count.
DepthUpdatePayload ladder_of(const L2Book& book, std::uint64_t depth);

// Builds one "depth-update" frame from the state (depth, book, metrics, volume, VWAP).
boost::asio::awaitable<DepthUpdatePayload> build_frame(SharedState state);

boost::asio::awaitable<void> ws_depth_background(AppHandle app, SharedState state,
                                                 rt::Receiver<DepthUpdate> rx, rt::StopSignal stop);
boost::asio::awaitable<void> ws_trades_background(AppHandle app, SharedState state,
                                                  rt::Receiver<TradeUpdate> rx,
                                                  rt::StopSignal stop);
boost::asio::awaitable<void> ws_rtvolume_background(AppHandle app, SharedState state,
                                                    rt::Receiver<RtVolumeUpdate> rx,
                                                    rt::StopSignal stop);
boost::asio::awaitable<void> ws_info_background(AppHandle app, SharedState state,
                                                rt::Receiver<CompanyInfoUpdate> rx,
                                                rt::StopSignal stop);
boost::asio::awaitable<void> ws_status_background(AppHandle app, SharedState state,
                                                  rt::Receiver<std::string> rx,
                                                  rt::StopSignal stop);
boost::asio::awaitable<void> luld_multiplexed_background(AppHandle app, SharedState state,
                                                         std::string symbol,
                                                         rt::Receiver<LuldUpdate> rx,
                                                         rt::StopSignal stop);

// Tells the page when the session goes quiet for the view's stale_after_ms (no record on any
// channel, the connection may still be open) and when data resume: "feed-health" with
// {"stale", "quiet_ms"}, on changes only. Ends with the session's stop or when it is no longer
// connected.
boost::asio::awaitable<void> feed_health_background(AppHandle app, SharedState state,
                                                    rt::StopSignal stop);
Json feed_health(bool stale, std::int64_t quiet_ms);

}  // namespace quorvane::gui
