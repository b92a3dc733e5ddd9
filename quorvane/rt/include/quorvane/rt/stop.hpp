#pragma once
// The stop signal of a session and of everything it runs: a watched boolean, false while running,
// true to stop. One rule everywhere: a stop is requested when the value is true or when the
// sender is gone (nobody is left who could ask for a stop, nor to say "go on").
#include "quorvane/rt/watch.hpp"

#include <utility>

namespace quorvane::rt {

class StopSignal {
  public:
    explicit StopSignal(WatchReceiver<bool> rx) : rx_(std::move(rx)) {}

    bool requested() const { return !rx_.sender_alive() || rx_.borrow(); }

    // Waits for the next change of the signal (a new value, whatever it is, or the sender going)
    // and tells whether a stop is now requested. Loops that end on any change, as connect phases
    // and reconnect waits do, ignore the answer.
    asio::awaitable<bool> changed() {
        co_await rx_.changed();
        co_return requested();
    }

    // Completes once a stop is requested.
    asio::awaitable<void> until_requested() {
        while (!requested()) co_await rx_.changed();
    }

  private:
    WatchReceiver<bool> rx_;
};

using StopSender = WatchSender<bool>;

// A new signal, not requested.
inline std::pair<StopSender, StopSignal> stop_signal(Executor ex) {
    auto [tx, rx] = watch<bool>(std::move(ex), false);
    return {std::move(tx), StopSignal(std::move(rx))};
}

}  // namespace quorvane::rt
