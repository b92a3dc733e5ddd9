#pragma once
// Racing two or three awaitables: the first to finish wins and the others are cancelled. No
// result is lost: an arm that finished before its cancellation took effect keeps its value, so
// the caller can handle every value that arrived. `Bias::Priority` picks the winner among the
// finished arms by argument order; `Bias::None` picks the one that finished first.
#include "quorvane/rt/runtime.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <array>
#include <exception>
#include <optional>
#include <tuple>

namespace quorvane::rt {

enum class Bias { Priority, None };

template <class... Rs>
struct RaceResult {
    std::size_t winner = 0;
    std::tuple<std::optional<Rs>...> values;

    template <std::size_t I>
    auto& get() {
        return std::get<I>(values);
    }
};

namespace detail {

inline bool is_abort(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const boost::system::system_error& err) {
        return err.code() == asio::error::operation_aborted;
    } catch (...) {
        return false;
    }
}

// A real failure of any arm is not hidden behind another arm's value.
template <std::size_t N>
void rethrow_failures(const std::array<std::exception_ptr, N>& errs) {
    for (const auto& e : errs) {
        if (e && !is_abort(e)) std::rethrow_exception(e);
    }
}

template <std::size_t N>
std::size_t pick_winner(Bias bias, const std::array<std::size_t, N>& order,
                        const std::array<bool, N>& finished) {
    if (bias == Bias::Priority) {
        for (std::size_t i = 0; i < N; ++i) {
            if (finished[i]) return i;
        }
    } else {
        for (std::size_t i : order) {
            if (finished[i]) return i;
        }
    }
    return order[0];
}

}  // namespace detail

namespace detail {
// Arms report through optionals so that any result type (default-constructible or not) can race.
template <class T>
asio::awaitable<std::optional<T>> arm(asio::awaitable<T> a) {
    co_return co_await std::move(a);
}
}  // namespace detail

// Arms run on the caller's executor; tasks run on strands (task.hpp), so arms never overlap.
// A failure other than cancellation is rethrown; if every arm was cancelled, so is the caller.
template <class A, class B>
asio::awaitable<RaceResult<A, B>> race(Bias bias, asio::awaitable<A> a, asio::awaitable<B> b) {
    auto ex = co_await asio::this_coro::executor;
    // The group is made before it is awaited: GCC 12 mishandles class temporaries inside co_await.
    auto group = asio::experimental::make_parallel_group(
        asio::co_spawn(ex, detail::arm(std::move(a)), asio::deferred),
        asio::co_spawn(ex, detail::arm(std::move(b)), asio::deferred));
    auto [order, ea, ra, eb, rb] =
        co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    detail::rethrow_failures<2>({ea, eb});
    RaceResult<A, B> out;
    if (!ea) std::get<0>(out.values) = std::move(*ra);
    if (!eb) std::get<1>(out.values) = std::move(*rb);
    if (ea && eb) std::rethrow_exception(order[0] == 0 ? ea : eb);
    out.winner = detail::pick_winner<2>(bias, order, {!ea, !eb});
    co_return out;
}

template <class A, class B, class C>
asio::awaitable<RaceResult<A, B, C>> race(Bias bias, asio::awaitable<A> a, asio::awaitable<B> b,
                                          asio::awaitable<C> c) {
    auto ex = co_await asio::this_coro::executor;
    auto group = asio::experimental::make_parallel_group(
        asio::co_spawn(ex, detail::arm(std::move(a)), asio::deferred),
        asio::co_spawn(ex, detail::arm(std::move(b)), asio::deferred),
        asio::co_spawn(ex, detail::arm(std::move(c)), asio::deferred));
    auto [order, ea, ra, eb, rb, ec, rc] =
        co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    detail::rethrow_failures<3>({ea, eb, ec});
    RaceResult<A, B, C> out;
    if (!ea) std::get<0>(out.values) = std::move(*ra);
    if (!eb) std::get<1>(out.values) = std::move(*rb);
    if (!ec) std::get<2>(out.values) = std::move(*rc);
    if (ea && eb && ec) {
        const std::array<std::exception_ptr, 3> errs{ea, eb, ec};
        std::rethrow_exception(errs[order[0]]);
    }
    out.winner = detail::pick_winner<3>(bias, order, {!ea, !eb, !ec});
    co_return out;
}

}  // namespace quorvane::rt
