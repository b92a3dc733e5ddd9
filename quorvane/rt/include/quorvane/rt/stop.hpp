#pragma once
// The stop signal of a session and of everything it runs: a watched boolean, false while running,
// true to stop. One rule everywhere: a stop is requested when the value is true or when the
// sender is gone (nobody is left who could ask for a stop, nor to say "go on").
#include "quorvane/rt/race.hpp"
#include "quorvane/rt/watch.hpp"

#include <optional>
#include <utility>

namespace quorvane::rt {

class StopSignal {
  public:
    explicit StopSignal(WatchReceiver<bool> rx) : rx_(std::move(rx)) {}

    bool requested() const { return !rx_.sender_alive() || rx_.borrow(); }

    // Completes once a stop is requested.
    asio::awaitable<void> until_requested() {
        while (!requested()) co_await rx_.changed();
    }

    // Runs `work` unless a stop is requested already, racing it with the next change of the
    // signal: the work's value, or nothing when the signal changed first (the work is then
    // cancelled). Work that finished all the same keeps its value, also when the signal changed
    // meanwhile: what it made (an accepted socket, a record) is never lost in the race; a caller
    // that stops looks at requested() next. A change is a new value, whatever it is, or the
    // sender going; after nothing, requested() tells whether it was a stop. (Only a stop is ever
    // sent, but loops that must go on after any other value look again rather than assume.)
    template <class T>
    asio::awaitable<std::optional<T>> race(asio::awaitable<T> work) {
        if (requested()) co_return std::nullopt;
        auto r = co_await rt::race(Bias::Priority, next_change(), std::move(work));
        co_return std::move(std::get<1>(r.values));
    }

    // The same for work without a value: true when the work finished first.
    asio::awaitable<bool> race(asio::awaitable<void> work) {
        auto done = co_await race(finished(std::move(work)));
        co_return done.has_value();
    }

  private:
    asio::awaitable<bool> next_change() {
        co_await rx_.changed();
        co_return true;
    }
    static asio::awaitable<bool> finished(asio::awaitable<void> work) {
        co_await std::move(work);
        co_return true;
    }

    WatchReceiver<bool> rx_;
};

using StopSender = WatchSender<bool>;

// A new signal, not requested.
inline std::pair<StopSender, StopSignal> stop_signal(Executor ex) {
    auto [tx, rx] = watch<bool>(std::move(ex), false);
    return {std::move(tx), StopSignal(std::move(rx))};
}

}  // namespace quorvane::rt
