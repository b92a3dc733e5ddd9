#pragma once
// Completion tokens shared by every coroutine: results as values, never as exceptions.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quorvane::rt {

// co_await op(..., use_tuple) gives (error_code, results...) instead of throwing.
inline constexpr auto use_tuple = boost::asio::as_tuple(boost::asio::use_awaitable);

}  // namespace quorvane::rt
