#pragma once
// How every session task waits: its stop value first, then its channel. What is already queued
// is taken without a race (a race per item costs more than the item).
#include "quorvane/rt/channel.hpp"
#include "quorvane/rt/race.hpp"
#include "quorvane/rt/watch.hpp"

#include <optional>

namespace quorvane::gui {

// A stop sender that is gone counts as a stop.
inline bool stop_requested(const rt::WatchReceiver<bool>& stop) {
    return !stop.sender_alive() || stop.borrow();
}

template <class T>
struct Next {
    enum Kind { Stop, Item, Closed } kind;
    std::optional<T> item;
};

template <class T>
boost::asio::awaitable<Next<T>> next_or_stop(rt::WatchReceiver<bool>& stop, rt::Receiver<T>& rx) {
    for (;;) {
        if (stop_requested(stop)) co_return Next<T>{Next<T>::Stop, std::nullopt};
        if (auto v = rx.try_recv()) co_return Next<T>{Next<T>::Item, std::move(v)};
        if (rx.ended()) co_return Next<T>{Next<T>::Closed, std::nullopt};
        auto r = co_await rt::race(rt::Bias::Priority, stop.changed(), rx.recv());
        auto& changed = std::get<0>(r.values);
        auto& item = std::get<1>(r.values);
        if (changed && (!*changed || stop.borrow())) co_return Next<T>{Next<T>::Stop, std::nullopt};
        if (item) {
            if (*item) co_return Next<T>{Next<T>::Item, std::move(*item)};
            co_return Next<T>{Next<T>::Closed, std::nullopt};
        }
        // The stop value changed to false: keep waiting.
    }
}

}  // namespace quorvane::gui
