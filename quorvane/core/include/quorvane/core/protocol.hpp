#pragma once
// Which feed serves a session. The setting is text ("ws", "quic", "quic-tunnel"); it is read
// into this type in one place, here, and every part of the program that chooses by protocol (the
// source layer, recordings, quorvane-tap, the page through the back end) uses the type.
#include <optional>
#include <string_view>

namespace quorvane {

enum class FeedProtocol {
    WebSocket,   // the relay over WebSocket
    Quic,        // the relay over QUIC
    QuicTunnel,  // the broker gateway, reached through the relay's QUIC tunnel
};

// The setting's meaning: "quic" and "quic-tunnel" exactly name theirs, and every other text
// (the page offers "ws") means the relay over WebSocket.
FeedProtocol protocol_from_setting(std::string_view text);

// The protocol's own name: "ws", "quic" or "quic-tunnel".
std::string_view protocol_name(FeedProtocol protocol);

// Only the names protocol_name gives: where a text must be one of ours (a recording's header).
std::optional<FeedProtocol> protocol_from_name(std::string_view name);

}  // namespace quorvane
