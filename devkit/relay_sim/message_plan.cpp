/*
 * Turns one connection's settings into the ordered envelopes it sends. A session asks stalled()
 * and due() whether it may send, takes a message from next() and passes it to encode(). encode()
 * alone advances the sequence number, so it must run once per message, in sending order.
 */
#include "message_plan.hpp"

#include "quorvane/devkit/envelope_encoder.hpp"

namespace quorvane::relay_sim {

MessagePlan::MessagePlan(const Config& cfg, const std::string& symbol, std::uint64_t connection)
    : cfg_(cfg),
      market_(symbol, devkit::MarketOptions{cfg.seed, 20, cfg.with_trades, false}),
      connection_(connection),
      seq_(1 + connection * cfg.seq_stride) {}

L2Message MessagePlan::snapshot() {
    return market_.snapshot();
}

std::vector<L2Message> MessagePlan::opening() {
    std::vector<L2Message> out;
    if (cfg_.send_snapshot) out.emplace_back(market_.snapshot());
    if (cfg_.send_contract_info) out.emplace_back(market_.contract_info());
    if (cfg_.depth_status) out.emplace_back(market_.depth_status(*cfg_.depth_status));
    return out;
}

// A scripted number replaces the running one and counting goes on from it: a script of 5, 9 gives
// 5, 9, 10. With skip_seq_every 3 and a start of 1, the numbers run 1, 2, 3, 6.
std::vector<std::uint8_t> MessagePlan::encode(L2Message message, std::uint64_t number) {
    std::uint64_t seq = seq_;
    if (scripted_ < cfg_.seq_script.size()) seq = cfg_.seq_script[scripted_++];
    seq_ = seq + 1;
    if (every(cfg_.skip_seq_every, number)) seq_ += 2;
    L2Envelope env{seq, std::move(message)};
    if (cfg_.observe) cfg_.observe(connection_, env);
    return devkit::encode_envelope(env);
}

L2Message MessagePlan::next(bool luld_wanted) {
    if (luld_wanted && !luld_on_) {
        luld_on_ = true;
        market_.set_luld(true);
        return market_.luld_band();
    }
    return market_.next();
}

bool MessagePlan::stalled(std::uint64_t sent, Clock::time_point now) {
    if (!cfg_.stall_after || sent < cfg_.stall_after || stall_over_) return false;
    if (!stall_began_) stall_began_ = now;
    if (cfg_.stall_for_ms && now - *stall_began_ >= std::chrono::milliseconds(cfg_.stall_for_ms)) {
        stall_over_ = true;
        // due() adds this to later deadlines; without it the messages held back would all be
        // overdue and leave in a burst.
        paused_ = now - *stall_began_;
        return false;
    }
    return true;
}

MessagePlan::Clock::time_point MessagePlan::due(Clock::time_point start, std::uint64_t sent) const {
    if (cfg_.rate <= 0) return start + paused_;
    return start + paused_ +
           std::chrono::duration_cast<Clock::duration>(
               std::chrono::duration<double>(static_cast<double>(sent) / cfg_.rate));
}

}  // namespace quorvane::relay_sim
