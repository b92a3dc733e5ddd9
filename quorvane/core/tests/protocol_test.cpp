#include "quorvane/core/protocol.hpp"

#include <gtest/gtest.h>

namespace quorvane {
namespace {

TEST(FeedProtocolTest, SettingTextsAndNames) {
    struct Case {
        std::string_view text;
        FeedProtocol setting;               // what the setting means
        std::optional<FeedProtocol> named;  // what a text that must be ours reads as
    };
    const Case cases[] = {
        {"ws", FeedProtocol::WebSocket, FeedProtocol::WebSocket},
        {"quic", FeedProtocol::Quic, FeedProtocol::Quic},
        {"quic-tunnel", FeedProtocol::QuicTunnel, FeedProtocol::QuicTunnel},
        // Anything else runs the relay over WebSocket, but is no name of ours.
        {"", FeedProtocol::WebSocket, std::nullopt},
        {"QUIC", FeedProtocol::WebSocket, std::nullopt},
        {"quic ", FeedProtocol::WebSocket, std::nullopt},
        {"wss", FeedProtocol::WebSocket, std::nullopt},
        {"tunnel", FeedProtocol::WebSocket, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text));
        EXPECT_EQ(protocol_from_setting(c.text), c.setting);
        EXPECT_EQ(protocol_from_name(c.text), c.named);
    }
    for (auto p : {FeedProtocol::WebSocket, FeedProtocol::Quic, FeedProtocol::QuicTunnel})
        EXPECT_EQ(protocol_from_name(protocol_name(p)), p);
}

}  // namespace
}  // namespace quorvane
