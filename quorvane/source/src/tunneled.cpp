#include "tunneled.hpp"

#include "quorvane/broker/ibkr/ibkr_client.hpp"
#include "quorvane/config/args.hpp"
#include "quorvane/tunnel/tunnel_client.hpp"

namespace quorvane::source {

namespace asio = boost::asio;

namespace {

// The gateway sends neither: one slot each, and nothing ever fills it.
constexpr FeedChannelSizes kTunnelChannels{.status = 1, .luld = 1};

// The error's first phrase, without the causes appended to it.
std::string outermost(const std::string& text) {
    return text.substr(0, text.find(": "));
}

// The broker behind the tunnel's listener, as the configuration record's defaults would have it
// (client id, rows) but for the address.
ibkr::Gateway gateway_at(const asio::ip::tcp::endpoint& listener) {
    const auto defaults = config::Args::defaults();
    ibkr::Gateway gateway;
    gateway.host = listener.address().to_string();
    gateway.port = listener.port();
    gateway.client_id = defaults.client_id;
    gateway.rows = defaults.ibkr_rows;
    return gateway;
}

}  // namespace

asio::awaitable<FeedSession> start_tunneled(FeedSettings settings, rt::StopSignal stop,
                                            FeedExecutors executors) {
    FeedSession session;
    if (settings.link) settings.link->report(feed::LinkState::Kind::Connecting);
    const auto failed = [&session](std::string text) {
        session.error = std::move(text);
        return std::move(session);
    };
    const std::string api_key = settings.api_key.value_or("");
    if (api_key.empty()) co_return failed("API key is required for quic-tunnel mode");
    if (settings.tunnel_ibkr_host.empty())
        co_return failed("Tunnel IBKR Host is required for quic-tunnel mode");

    // The listener carries the user's key to the user's gateway: only this program may use it.
    tunnel_client::TunnelOptions options;
    options.own_process_only = true;
    options.trust = settings.trust;
    auto tunnel = tunnel_client::start_tunnel(executors.net, settings.tunnel_quic_url, api_key,
                                              "ibkr", stop, options);
    if (!tunnel) co_return failed("Failed to start tunnel: " + outermost(tunnel.error().text));
    session.tasks.add(tunnel->task);
    const auto& listener = tunnel->address;
    session_log(settings).info("L2 GUI: tunnel started on {}:{} -> {} -> {}",
                               listener.address().to_string(), listener.port(),
                               settings.tunnel_quic_url, settings.tunnel_ibkr_host);

    auto made = make_feed_channels(executors.channels, kTunnelChannels);
    made.first.link = settings.link;
    // A disconnect cuts the connect short; any other change of the signal lets it go on.
    std::optional<Result<rt::TaskHandle>> broker;
    while (!broker) {
        const ibkr::Gateway gateway = gateway_at(listener);
        broker = co_await stop.race(
            ibkr_client::subscribe(executors.net, gateway, settings.symbol, made.first, stop));
        if (stop.requested()) {
            // A broker side that came up as the stop came still belongs to the session, which
            // ends it with the rest.
            if (broker && *broker) session.tasks.add(std::move(**broker));
            co_return failed(std::string(kDisconnectedWhileConnecting));
        }
    }
    // The broker side holds the only senders now: its end is the channels' end.
    made.first = FeedSenders{};
    // A failed connect leaves the tunnel up until the stop, as the task set holds it.
    if (!*broker) co_return failed("IBKR connect via tunnel failed: " + broker->error().text);
    session.tasks.add(std::move(**broker));
    session.receivers = std::move(made.second);
    co_return session;
}

}  // namespace quorvane::source
