#pragma once
// Starts the feed a protocol names and hands back the receiving ends of its six channels. The
// one place that knows which source serves which protocol; the session and quorvane-tap both use
// it.
#include "quorvane/core/result.hpp"
#include "quorvane/feed/channels.hpp"
#include "quorvane/feed/recorder.hpp"
#include "quorvane/net/trust.hpp"
#include "quorvane/rt/stop.hpp"

#include <optional>
#include <string>

namespace quorvane::feed {

struct FeedRequest {
    // "quic": the relay over QUIC; any other value: the relay over WebSocket.
    std::string protocol;
    std::string symbol;
    std::string ws_url;  // complete: the API key, when there is one, already in its query
    std::string quic_url;
    std::optional<std::string> api_key;  // for the QUIC auth line
    bool luld_enabled = false;
    net::TlsTrust trust{};
    FeedChannelSizes sizes{};
    RecorderPtr recorder;  // when set, every message the relay sends is recorded
};

// Spawns the feed client on `net` (it runs until `stop` asks for a stop or its main consumers
// go; nobody awaits it) and returns the receivers, whose channels live on `channels`.
Result<FeedReceivers> start_feed(rt::Executor net, rt::Executor channels, FeedRequest request,
                                 rt::StopSignal stop);

}  // namespace quorvane::feed
