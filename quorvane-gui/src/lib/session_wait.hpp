#pragma once
// How every session task waits: its stop value first, then its channel. What is already queued
// is taken without a race (a race per item costs more than the item).
#include "quorvane/rt/channel.hpp"
#include "quorvane/rt/stop.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <optional>

namespace quorvane::gui {

template <class T>
struct Next {
    enum Kind { Stop, Item, Closed } kind;
    std::optional<T> item;
};

// Lets a busy forwarder wake at most once per interval. Once the queue runs dry soon after a
// wake that brought items, more are probably on their way: the task sleeps out the rest of the
// interval and then takes everything queued in one go, instead of waking for each item. After a
// wake that brought nothing it waits on the channel as usual, so a quiet feed costs nothing.
// Items are never dropped or reordered; the delay is at most one interval.
struct Pacer {
    using Clock = std::chrono::steady_clock;
    explicit Pacer(Clock::duration interval) : interval(interval) {}

    Clock::duration interval;
    Clock::time_point last_wake{};
    bool took_since_wake = false;
};

// How long a forwarder lets items gather: well below what a reader of the tape notices.
inline constexpr std::chrono::milliseconds FORWARD_PACE{5};

template <class T>
boost::asio::awaitable<Next<T>> next_or_stop(rt::StopSignal& stop, rt::Receiver<T>& rx,
                                             Pacer* pacer = nullptr) {
    for (;;) {
        if (stop.requested()) co_return Next<T>{Next<T>::Stop, std::nullopt};
        if (auto v = rx.try_recv()) {
            if (pacer) pacer->took_since_wake = true;
            co_return Next<T>{Next<T>::Item, std::move(v)};
        }
        if (rx.ended()) co_return Next<T>{Next<T>::Closed, std::nullopt};
        if (pacer && pacer->took_since_wake) {
            pacer->took_since_wake = false;
            const auto until = pacer->last_wake + pacer->interval;
            if (Pacer::Clock::now() < until) {
                boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, until);
                co_await t.async_wait(boost::asio::use_awaitable);
                pacer->last_wake = Pacer::Clock::now();
                continue;
            }
        }
        auto item = co_await stop.race(rx.recv());
        if (pacer) pacer->last_wake = Pacer::Clock::now();
        if (!item) continue;  // the stop value changed: looked at above
        if (*item) co_return Next<T>{Next<T>::Item, std::move(*item)};
        co_return Next<T>{Next<T>::Closed, std::nullopt};
    }
}

}  // namespace quorvane::gui
