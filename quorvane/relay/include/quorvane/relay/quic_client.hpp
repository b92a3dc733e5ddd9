#pragma once
// The relay feed over QUIC: a JSON control stream for auth and subscription, envelopes in
// datagrams and in length-prefixed unidirectional streams.
#include "quorvane/feed/channels.hpp"
#include "quorvane/feed/reconnect.hpp"
#include "quorvane/feed/recorder.hpp"
#include "quorvane/net/quic.hpp"
#include "quorvane/net/trust.hpp"
#include "quorvane/rt/stop.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane::quic_client {

inline constexpr std::string_view ALPN = "marlowick-l2";
inline constexpr std::chrono::seconds RELAY_RECONNECT_DELAY_QUIC = feed::QUIC_RECONNECT_DELAY;

// One connection attempt and its receive loop. Success when the stop signal or a gone main
// consumer ended it, or when the relay closed the connection in the ordinary way (application
// code 0; `cause` then says so). On every other end `cause`, when given, gets the failed step
// and its cause as the link state shows them ("auth: invalid api key"). `book` keeps the book's
// health and the pace of its resyncs across a feed's connections (one of the attempt's own when
// none is given).
boost::asio::awaitable<Result<void>> connect_and_run(
    const std::string& symbol, const std::string& url, const std::optional<std::string>& api_key,
    rt::StopSignal& stop, FeedSenders& senders, bool luld_enabled, const net::TlsTrust& trust = {},
    feed::Recorder* recorder = nullptr, std::string* cause = nullptr,
    feed::BookSync* book = nullptr);

boost::asio::awaitable<void> subscribe(std::string symbol, std::string url,
                                       std::optional<std::string> api_key, rt::StopSignal stop,
                                       FeedSenders senders, bool luld_enabled,
                                       net::TlsTrust trust = {},
                                       feed::RecorderPtr recorder = nullptr);

}  // namespace quorvane::quic_client
