#pragma once
// A time limit on one step: the step's result, or nothing once the limit has passed (the step is
// then cancelled). Every wait on a peer goes through it, so a peer that accepts a connection and
// stays silent can never hold a caller for good.
#include "quorvane/rt/race.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <optional>

namespace quorvane::rt {

inline asio::awaitable<bool> sleep_until(std::chrono::steady_clock::time_point when) {
    asio::steady_timer t(co_await asio::this_coro::executor, when);
    co_await t.async_wait(asio::use_awaitable);
    co_return true;
}

// Whichever ends first decides: a step cut short by the limit may still report an outcome (an
// aborted read, say), which is not its answer.
template <class T>
asio::awaitable<std::optional<T>> before(std::chrono::steady_clock::time_point deadline,
                                         asio::awaitable<T> step) {
    auto r = co_await race(Bias::None, std::move(step), sleep_until(deadline));
    if (r.winner != 0) co_return std::nullopt;
    co_return std::move(std::get<0>(r.values));
}

template <class T>
asio::awaitable<std::optional<T>> within(std::chrono::steady_clock::duration limit,
                                         asio::awaitable<T> step) {
    co_return co_await before(std::chrono::steady_clock::now() + limit, std::move(step));
}

}  // namespace quorvane::rt
