/*
 * Makes the channels, hands their sending ends to one relay client spawned as a task, and returns
 * the receiving ends without waiting for that client to connect.
 */
#include "quorvane/feed/start.hpp"

#include "quorvane/relay/quic_client.hpp"
#include "quorvane/relay/ws_client.hpp"
#include "quorvane/rt/task.hpp"

namespace quorvane::feed {

Result<FeedReceivers> start_feed(rt::Executor net, rt::Executor channels, FeedRequest request,
                                 rt::StopSignal stop) {
    auto made = make_feed_channels(std::move(channels), request.sizes);
    FeedSenders senders = std::move(made.first);
    if (request.protocol == "quic") {
        // The task outlives this call, so the request's strings, trust and recorder are moved into
        // it rather than referred to.
        rt::TaskHandle::spawn(
            std::move(net),
            quic_client::subscribe(std::move(request.symbol), std::move(request.quic_url),
                                   std::move(request.api_key), std::move(stop), std::move(senders),
                                   request.luld_enabled, std::move(request.trust),
                                   std::move(request.recorder)),
            "quic feed");
    } else {
        rt::TaskHandle::spawn(
            std::move(net),
            ws_client::subscribe(std::move(request.symbol), std::move(request.ws_url),
                                 std::move(stop), std::move(senders), request.luld_enabled,
                                 std::move(request.trust), std::move(request.recorder)),
            "websocket feed");
    }
    // A member of a local pair is not moved implicitly on return, hence the explicit move.
    return std::move(made.second);
}

}  // namespace quorvane::feed
