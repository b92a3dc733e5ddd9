/*
 * Starts a live feed for the chosen protocol and returns the session that holds its receivers and
 * tasks. The tunnel protocol goes whole to start_tunneled, which makes its own channels. For the
 * others, a channel pair is made here: the senders move into a client coroutine spawned on the net
 * executor, the receivers into the session. The session is returned without waiting for that
 * client to connect.
 */
#include "quorvane/source/start_feed.hpp"

#include "tunneled.hpp"

#include "quorvane/core/log.hpp"
#include "quorvane/relay/quic_client.hpp"
#include "quorvane/relay/ws_client.hpp"

namespace quorvane::source {

namespace asio = boost::asio;

namespace {

spdlog::logger& source_log() {
    static spdlog::logger& l = log::target("quorvane::source");
    return l;
}

}  // namespace

spdlog::logger& session_log(const FeedSettings& settings) {
    return settings.session_log ? *settings.session_log : source_log();
}

asio::awaitable<FeedSession> start_feed(FeedProtocol protocol, FeedSettings settings,
                                        rt::StopSignal stop, FeedExecutors executors) {
    if (protocol == FeedProtocol::QuicTunnel)
        co_return co_await start_tunneled(std::move(settings), std::move(stop), executors);

    auto made = make_feed_channels(executors.channels);
    // Both handles are copied in before the senders are moved into the client's task.
    made.first.link = settings.link;
    made.first.health = settings.health;
    FeedSession session;
    session.receivers = std::move(made.second);
    if (protocol == FeedProtocol::Quic) {
        // Logged before the spawn, which moves these strings out of the settings.
        session_log(settings).info("L2 GUI: connecting via QUIC to {} for {}", settings.quic_url,
                                   settings.symbol);
        session.tasks.spawn(
            executors.net,
            quic_client::subscribe(std::move(settings.symbol), std::move(settings.quic_url),
                                   std::move(settings.api_key), std::move(stop),
                                   std::move(made.first), settings.luld_enabled,
                                   std::move(settings.trust), std::move(settings.recorder)),
            "quic feed");
    } else {
        session.tasks.spawn(
            executors.net,
            ws_client::subscribe(std::move(settings.symbol), std::move(settings.ws_url),
                                 std::move(stop), std::move(made.first), settings.luld_enabled,
                                 std::move(settings.trust), std::move(settings.recorder)),
            "websocket feed");
    }
    co_return session;
}

}  // namespace quorvane::source
