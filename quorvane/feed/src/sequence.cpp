/*
 * Warns under the receiving client's log target when sequence numbers jump forward.
 */
#include "quorvane/feed/sequence.hpp"

#include "quorvane/core/log.hpp"

namespace quorvane {

void track_sequence(std::uint64_t seq, std::uint64_t& last_seq, FeedTransport transport) {
    // Zero means no reference yet; seq > last_seq keeps the unsigned subtraction from wrapping.
    // From 2 to 5, 5 - 2 - 1 = 2 are missed.
    if (last_seq != 0 && seq > last_seq && seq - last_seq > 1) {
        if (transport == FeedTransport::WebSocket) {
            static spdlog::logger& ws = log::target("quorvane::ws_client");
            ws.warn("L2 seq gap: {} messages missed (last={}, got={})", seq - last_seq - 1,
                    last_seq, seq);
        } else {
            static spdlog::logger& quic = log::target("quorvane::quic_client");
            quic.warn("L2 QUIC seq gap: {} messages missed (last={}, got={})", seq - last_seq - 1,
                      last_seq, seq);
        }
    }
    last_seq = seq;
}

}  // namespace quorvane
