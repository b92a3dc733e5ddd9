#pragma once
// The loop every relay feed runs: check the stop signal, make one connection attempt, then wait a
// fixed delay and try again, without limit, until a stop. Each feed passes its own delay and the
// texts it logs.
#include "quorvane/feed/link.hpp"
#include "quorvane/rt/stop.hpp"

#include <spdlog/spdlog.h>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

namespace quorvane::feed {

// The wait before a feed over QUIC tries again: the relay's QUIC feed, and the broker gateway
// reached through the relay's tunnel, follow the same policy.
inline constexpr std::chrono::seconds QUIC_RECONNECT_DELAY{3};

// How an attempt ended: reconnect after the reconnect line, reconnect without it, or stop.
enum class AttemptEnd { Reconnect, ReconnectQuiet, Stop };

// An attempt's end and, for one that failed or was lost, its step and cause as the link state
// shows it ("connect: Connection refused").
struct Attempt {
    Attempt(AttemptEnd e, std::string c = {}) : end(e), cause(std::move(c)) {}  // NOLINT
    AttemptEnd end;
    std::string cause;
};

struct ReconnectPolicy {
    spdlog::logger* log = nullptr;
    std::chrono::steady_clock::duration delay{};
    // Each takes the symbol.
    std::string_view stopped_before_connect;  // info, when a stop was requested before an attempt
    std::string_view reconnecting;            // info, before the wait
    std::string_view ended;                   // debug, when the task itself is cancelled (+ cause)
};

// Runs `attempt` again and again: before each one a requested stop ends the loop (with the
// policy's line); after each one the loop waits the delay, which a stop cuts short. With a
// `link`, each attempt is reported as connecting and each loss as retrying, with its cause and
// the delay.
boost::asio::awaitable<void> reconnect_loop(
    rt::StopSignal& stop, const std::string& symbol, const ReconnectPolicy& policy,
    std::function<boost::asio::awaitable<Attempt>()> attempt, LinkReport* link = nullptr);

}  // namespace quorvane::feed
