/*
 * Compares a sequence number with the caller's last one, logs a forward jump through the
 * transport's own logger, then moves the reference on.
 */
#include "quorvane/feed/sequence.hpp"

#include "quorvane/core/log.hpp"

namespace quorvane {

namespace {

struct GapLine {
    spdlog::logger& log;
    const char* text;
};

// Each transport's client reports its own gaps: its log target, its wording.
const GapLine& gap_line(FeedProtocol transport) {
    static const GapLine ws{log::target("quorvane::ws_client"),
                            "L2 seq gap: {} messages missed (last={}, got={})"};
    static const GapLine quic{log::target("quorvane::quic_client"),
                              "L2 QUIC seq gap: {} messages missed (last={}, got={})"};
    return transport == FeedProtocol::Quic ? quic : ws;
}

}  // namespace

void track_sequence(std::uint64_t seq, std::uint64_t& last_seq, FeedProtocol transport) {
    // A last_seq of 0 means no reference yet. Requiring seq > last_seq keeps the unsigned
    // subtraction from wrapping on a late number.
    if (last_seq != 0 && seq > last_seq && seq - last_seq > 1) {
        const auto& line = gap_line(transport);
        line.log.warn(fmt::runtime(line.text), seq - last_seq - 1, last_seq, seq);
    }
    // Taken even when seq went backwards: after 5 then 3, a 4 is no gap.
    last_seq = seq;
}

}  // namespace quorvane
