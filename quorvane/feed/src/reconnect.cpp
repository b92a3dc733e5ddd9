/*
 * Keeps a feed connected by running one attempt after another until a stop is requested or an
 * attempt ends with Stop. The first attempt starts at once; each later one follows the same fixed
 * delay, which a stop cuts short. When a LinkReport is given, it hears Connecting before each
 * attempt and Retrying, with cause and delay, after each one that will be repeated.
 */
#include "quorvane/feed/reconnect.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quorvane::feed {

namespace asio = boost::asio;

namespace {

// False when a stop was requested before the delay was over.
asio::awaitable<bool> wait_delay(rt::StopSignal& stop, std::chrono::steady_clock::duration delay) {
    asio::steady_timer t(co_await asio::this_coro::executor, delay);
    co_return co_await stop.race(t.async_wait(asio::use_awaitable));
}

}  // namespace

asio::awaitable<void> reconnect_loop(rt::StopSignal& stop, const std::string& symbol,
                                     const ReconnectPolicy& policy,
                                     std::function<asio::awaitable<Attempt>()> attempt,
                                     LinkReport* link) {
    try {
        for (;;) {
            if (stop.requested()) {
                policy.log->info(fmt::runtime(policy.stopped_before_connect), symbol);
                co_return;
            }
            if (link) link->report(LinkState::Kind::Connecting);
            const Attempt done = co_await attempt();
            // Ends the loop without a further link report, so the last state reported stands.
            if (done.end == AttemptEnd::Stop) co_return;
            // Only this end logs the reconnecting line; any other end but Stop is retried without
            // it.
            if (done.end == AttemptEnd::Reconnect)
                policy.log->info(fmt::runtime(policy.reconnecting), symbol);
            if (link) {
                link->report(LinkState{
                    LinkState::Kind::Retrying, done.cause.empty() ? "connection lost" : done.cause,
                    std::chrono::duration_cast<std::chrono::milliseconds>(policy.delay)});
            }
            const bool again = co_await wait_delay(stop, policy.delay);
            if (!again) co_return;
        }
    } catch (const std::exception& e) {
        // Only cancellation of the task itself gets here.
        policy.log->debug(fmt::runtime(policy.ended), symbol, e.what());
    }
}

}  // namespace quorvane::feed
