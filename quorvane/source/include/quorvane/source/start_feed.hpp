#pragma once
// Starts the feed a session's protocol names and owns everything it runs: the one place that
// knows which source serves which protocol. The relay over WebSocket or QUIC, and the broker
// gateway behind the relay's QUIC tunnel, all fill the same six channels (feed/channels.hpp).
#include "quorvane/core/protocol.hpp"
#include "quorvane/core/result.hpp"
#include "quorvane/feed/channels.hpp"
#include "quorvane/feed/recorder.hpp"
#include "quorvane/net/trust.hpp"
#include "quorvane/rt/stop.hpp"
#include "quorvane/rt/task_set.hpp"

#include <spdlog/spdlog.h>
#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace quorvane::source {

// What a feed is started with, whichever source serves it.
struct FeedSettings {
    std::string symbol;  // trimmed and upper-cased
    std::string ws_url;  // complete: the API key, when there is one, already in its query
    std::string quic_url;
    std::optional<std::string> api_key;  // for the QUIC auth line and the tunnel's
    bool luld_enabled = false;
    std::string tunnel_quic_url;
    std::string tunnel_ibkr_host;  // required and logged in tunnel mode; never sent anywhere
    net::TlsTrust trust{};
    feed::RecorderPtr recorder;  // relay feeds: every message the relay sends is recorded
    feed::LinkReportPtr link;    // where the feed says how its link stands (none: nobody asks)
    feed::BookHealthPtr health;  // where a relay feed says whether its book may be wrong
    // Where the lines a session says of its own feed go ("L2 GUI: ..."): the session's logger.
    spdlog::logger* session_log = nullptr;
};

struct FeedExecutors {
    rt::Executor net;       // the feed clients, the tunnel and the broker session
    rt::Executor channels;  // the channels, beside the session's tasks that read them
};

// A feed as started: every task it started, the receiving ends of its six channels, or the text
// that says why it could not start. The tasks end on their own once the stop signal given to
// start_feed asks, also after a failed start (a tunnel whose broker could not be reached stays
// up until then); the owner ends what is left with tasks.stop().
struct FeedSession {
    rt::TaskSet tasks;
    FeedReceivers receivers;           // when error is empty
    std::optional<std::string> error;  // as the session reports it
};

// What start_feed answers when the stop came while it was still connecting.
inline constexpr std::string_view kDisconnectedWhileConnecting = "Disconnected while connecting";

// Over WebSocket and QUIC the client is started and the receivers come back at once; it then
// connects, and connects again after every loss, until the stop. In tunnel mode the tunnel's
// listener is bound and the broker session connected through it before this returns (or fails
// with the session's error text).
boost::asio::awaitable<FeedSession> start_feed(FeedProtocol protocol, FeedSettings settings,
                                               rt::StopSignal stop, FeedExecutors executors);

}  // namespace quorvane::source
