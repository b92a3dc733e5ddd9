/*
 * Translates transports to and from their text names through one table, so a new FeedProtocol
 * value needs a row in kNames to be recognised.
 */
#include "quorvane/core/protocol.hpp"

#include <array>
#include <utility>

namespace quorvane {

namespace {

constexpr std::array<std::pair<FeedProtocol, std::string_view>, 3> kNames{{
    {FeedProtocol::WebSocket, "ws"},
    {FeedProtocol::Quic, "quic"},
    {FeedProtocol::QuicTunnel, "quic-tunnel"},
}};

}  // namespace

std::optional<FeedProtocol> protocol_from_name(std::string_view name) {
    for (const auto& [protocol, text] : kNames) {
        if (text == name) return protocol;
    }
    return std::nullopt;
}

// Matching is exact, so "WS" or an empty setting falls back to WebSocket instead of failing.
FeedProtocol protocol_from_setting(std::string_view text) {
    return protocol_from_name(text).value_or(FeedProtocol::WebSocket);
}

std::string_view protocol_name(FeedProtocol protocol) {
    for (const auto& [p, text] : kNames) {
        if (p == protocol) return text;
    }
    return "ws";
}

}  // namespace quorvane
