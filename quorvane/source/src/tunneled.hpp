#pragma once
// The tunnel-mode source: the QUIC tunnel to the broker gateway behind the relay, and the broker
// session through it.
#include "quorvane/source/start_feed.hpp"

namespace quorvane::source {

spdlog::logger& session_log(const FeedSettings& settings);

boost::asio::awaitable<FeedSession> start_tunneled(FeedSettings settings, rt::StopSignal stop,
                                                   FeedExecutors executors);

}  // namespace quorvane::source
