// The stale-feed warning. A feed that stops sending while its connection stays open looks like a
// quiet market; this task tells the two apart for the trader by the time since the last record.
#include "quorvane/core/log.hpp"
#include "quorvane/rt/race.hpp"
#include "replay.hpp"
#include "tasks.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quorvane::gui {

namespace asio = boost::asio;

namespace {

spdlog::logger& health_log() {
    static spdlog::logger& l = log::target("quorvane_gui::feed_health");
    return l;
}

// While data flow, the task wakes about when the threshold could first be reached; it looks at
// least this often so that a changed setting applies soon.
constexpr std::int64_t kLongestSleepMs = 1000;
// While stale, how often it looks for data again: the warning clears within this of a record.
constexpr std::int64_t kResumeCheckMs = 100;

asio::awaitable<bool> sleep_ms(std::int64_t ms) {
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
    co_await t.async_wait(asio::use_awaitable);
    co_return true;
}

constexpr std::int64_t kNsPerMs = 1'000'000;

}  // namespace

Json feed_health(bool stale, std::int64_t quiet_ms) {
    Json j;
    j["stale"] = stale;
    j["quiet_ms"] = quiet_ms;
    return j;
}

asio::awaitable<void> feed_health_background(AppHandle app, SharedState state,
                                             rt::StopSignal stop) {
    // The session's start counts as its last sign of life: a feed that never sends is stale too.
    state->note_record();
    bool stale = false;
    std::int64_t quiet_since = 0;  // the last record's time when the warning went up
    for (;;) {
        if (stop.requested()) co_return;
        const bool connected = co_await read(state->connected);
        if (!connected) co_return;  // the stream ended: the page shows that instead
        // A link that is coming up or down is no quiet market: the link state shows it, and the
        // warning waits until the link is live again, counting the quiet time from then.
        const auto link = co_await read(state->link);
        const auto replay = co_await read(state->replay);
        // A paused or finished replay is quiet on purpose.
        const bool quiet_on_purpose = replay && !replay->control->playing();
        if ((link && !link->live()) || quiet_on_purpose) {
            if (stale) {
                stale = false;
                state->stale_since_ns.store(0);
                health_log().info("Stale-feed warning withdrawn: the feed is not live");
                app->emit("feed-health",
                          feed_health(false, (AppState::now_ns() - quiet_since) / kNsPerMs));
            }
            state->note_record();
            co_await stop.race(sleep_ms(kResumeCheckMs));
            continue;
        }
        // The one number wanted, not a copy of the view settings (their alerts can be many).
        std::uint64_t saved_ms = 0;
        {
            auto view = co_await state->view.lock();
            saved_ms = view->stale_after_ms;
        }
        const auto override_ms = co_await read(state->stale_override);
        const auto threshold = static_cast<std::int64_t>(override_ms.value_or(saved_ms));
        const std::int64_t last = state->last_record_ns.load(std::memory_order_relaxed);
        const std::int64_t now = AppState::now_ns();
        const std::int64_t quiet_ms = (now - last) / kNsPerMs;
        std::int64_t sleep = kLongestSleepMs;
        if (!stale) {
            if (threshold > 0 && quiet_ms >= threshold) {
                stale = true;
                quiet_since = last;
                state->stale_since_ns.store(last);
                health_log().warn("No data from the feed for {} ms", quiet_ms);
                app->emit("feed-health", feed_health(true, quiet_ms));
                sleep = kResumeCheckMs;
            } else if (threshold > 0) {
                sleep = std::clamp<std::int64_t>(threshold - quiet_ms, 1, kLongestSleepMs);
            }
        } else if (last != quiet_since || threshold == 0) {
            // Data again (or the warning switched off): the quiet spell is over.
            stale = false;
            state->stale_since_ns.store(0);
            const std::int64_t spell_ms =
                ((last != quiet_since ? last : now) - quiet_since) / kNsPerMs;
            health_log().info("Feed data resumed after {} ms", spell_ms);
            app->emit("feed-health", feed_health(false, spell_ms));
        } else {
            sleep = kResumeCheckMs;
        }
        // Whatever woke the task, the top of the loop looks again.
        co_await stop.race(sleep_ms(sleep));
    }
}

}  // namespace quorvane::gui
