#pragma once
// What one simulated relay connection sends, whichever transport carries it: the opening
// messages, the market's changes at the configured rate, sequence numbers (scripted, skipped),
// the LULD band once it is asked for, and when to stall or close.
#include "quorvane/devkit/market.hpp"
#include "quorvane/devkit/relay_sim.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quorvane::relay_sim {

class MessagePlan {
  public:
    using Clock = std::chrono::steady_clock;

    MessagePlan(const Config& cfg, const std::string& symbol, std::uint64_t connection);
    std::uint64_t connection() const { return connection_; }

    // Snapshot, company details and a depth status, as configured: sent before any change.
    std::vector<L2Message> opening();
    // The market's whole book as it stands: the answer to a subscribe that came again.
    L2Message snapshot();

    // The envelope of data message `number` of the connection (1-based) with its sequence
    // number: consecutive from 1 + connection * stride, or the script's while it lasts, with two
    // skipped after every skip_seq_every-th message.
    std::vector<std::uint8_t> encode(L2Message message, std::uint64_t number);

    // The next message of the market; the LULD band first, once, after LULD was asked for.
    L2Message next(bool luld_wanted);

    // When the data message after `sent` of them (counted from `start`) is due.
    Clock::time_point due(Clock::time_point start, std::uint64_t sent) const;
    // Whether the stall switch holds the connection quiet now: from the stall_after-th message
    // on, for stall_for_ms when that is set (the pace then resumes where it left off), else for
    // good.
    bool stalled(std::uint64_t sent, Clock::time_point now);
    bool closing(std::uint64_t sent) const { return cfg_.close_after && sent >= cfg_.close_after; }

    // Whether message `number` is one around which a fault switch sends something odd.
    bool bad_frame_before(std::uint64_t number) const {
        return every(cfg_.bad_frame_every, number);
    }
    bool unknown_text_before(std::uint64_t number) const {
        return every(cfg_.unknown_text_every, number);
    }
    bool status_text_before(std::uint64_t number) const {
        return every(cfg_.status_text_every, number);
    }
    bool special(std::uint64_t number) const {
        return bad_frame_before(number) || unknown_text_before(number) ||
               status_text_before(number);
    }

  private:
    static bool every(std::uint64_t n, std::uint64_t number) { return n != 0 && number % n == 0; }

    const Config& cfg_;
    devkit::MarketGenerator market_;
    std::uint64_t connection_;
    std::uint64_t seq_;
    std::size_t scripted_ = 0;
    bool luld_on_ = false;
    std::optional<Clock::time_point> stall_began_;
    bool stall_over_ = false;
    Clock::duration paused_{};  // time spent stalled, which the pace leaves out
};

}  // namespace quorvane::relay_sim
