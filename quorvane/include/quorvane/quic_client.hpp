#pragma once
// The relay feed over QUIC: a JSON control stream for auth and subscription, envelopes in
// datagrams and in length-prefixed unidirectional streams.
#include "quorvane/quic.hpp"
#include "quorvane/ws_client.hpp"

#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <optional>
#include <string>

namespace quorvane::quic_client {

inline constexpr std::string_view ALPN = "marlowick-l2";
inline constexpr std::size_t CONTROL_LINE_MAX = 4096;
inline constexpr std::chrono::seconds RELAY_RECONNECT_DELAY_QUIC{3};

struct QuicTarget {
    boost::asio::ip::udp::endpoint address;
    std::string server_name;
};

// quic://host:port (a host name, an IPv4 address, or a bracketed IPv6 address).
Result<QuicTarget> resolve_quic_url(std::string_view url);

// The next line of a control stream, without its line feed.
boost::asio::awaitable<Result<std::string>> read_line(quic::Stream& stream);

// One connection attempt and its receive loop. Success when the shutdown signal or a gone main
// consumer ended it.
boost::asio::awaitable<Result<void>> connect_and_run(const std::string& symbol,
                                                     const std::string& url,
                                                     const std::optional<std::string>& api_key,
                                                     rt::WatchReceiver<bool>& shutdown,
                                                     FeedSenders& senders, bool luld_enabled);

boost::asio::awaitable<void> subscribe(std::string symbol, std::string url,
                                       std::optional<std::string> api_key,
                                       rt::WatchReceiver<bool> shutdown, FeedSenders senders,
                                       bool luld_enabled);

}  // namespace quorvane::quic_client
