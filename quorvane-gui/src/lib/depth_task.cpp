#include "quorvane/core/log.hpp"
#include "session_wait.hpp"
#include "tasks.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quorvane::gui {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

spdlog::logger& gui_log() {
    static spdlog::logger& l = log::target("quorvane_gui::depth");
    return l;
}

asio::awaitable<bool> sleep_until(Clock::time_point when) {
    asio::steady_timer t(co_await asio::this_coro::executor, when);
    co_await t.async_wait(asio::use_awaitable);
    co_return true;
}

asio::awaitable<bool> filled(rt::Receiver<DepthUpdate>& rx, std::size_t n) {
    co_await rx.wait_filled(n);
    co_return true;
}

// The next tick on the grid that began with the first one; ticks missed while busy are skipped.
Clock::time_point next_on_grid(Clock::time_point due, Clock::time_point now) {
    const auto behind = (now - due) / FRAME_PERIOD;
    return due + FRAME_PERIOD * (behind + 1);
}

asio::awaitable<void> stream_ended(AppHandle app, SharedState state) {
    gui_log().info("WS depth stream ended");
    {
        auto g = co_await state->connected.lock();
        *g = false;
    }
    ConnectionStatusPayload p;
    {
        auto g = co_await state->symbol.lock();
        p.symbol = *g;
    }
    {
        auto g = co_await state->ibkr_rows.lock();
        p.ibkr_rows = *g;
    }
    app->emit("connection-status", to_json(p));
}

}  // namespace

DepthUpdatePayload ladder_of(const L2Book& book, std::uint64_t depth) {
    DepthUpdatePayload f;
    f.bids = L2Book::aggregate(book.bids, depth, true);
    f.asks = L2Book::aggregate(book.asks, depth, false);
    f.best_bid = book.best_bid();
    f.best_ask = book.best_ask();
    if (f.best_bid && f.best_ask) f.spread = *f.best_ask - *f.best_bid;
    f.update_count = book.update_count;
    return f;
}

asio::awaitable<DepthUpdatePayload> build_frame(SharedState state) {
    std::uint64_t depth = 0;
    {
        auto g = co_await state->depth.lock();
        depth = *g;
    }
    DepthUpdatePayload f;
    {
        auto book = co_await state->book.lock();
        f = ladder_of(*book, depth);
    }
    const auto bid_total = displayed_total(f.bids);
    const auto ask_total = displayed_total(f.asks);
    {
        auto g = co_await state->metrics.lock();
        f.metrics = update_frame(*g, bid_total, ask_total, f.best_bid);
    }
    {
        auto g = co_await state->total_volume.lock();
        f.total_volume = *g;
    }
    {
        auto g = co_await state->vwap.lock();
        f.vwap = *g;
    }
    if (auto health = co_await read(state->book_health)) {
        if (auto v = view_of(*health); !v.health.verified) f.health = std::move(v);
    }
    co_return f;
}

asio::awaitable<void> ws_depth_background(AppHandle app, SharedState state,
                                          rt::Receiver<DepthUpdate> rx, rt::StopSignal stop) {
    bool changed = false;
    auto due = Clock::now();  // the first tick is due at once
    // A change of the book's health alone (a gap, a resync's answer) is drawn too: the mark on
    // the ladder must not wait for the next row.
    const feed::BookHealthPtr health = co_await read(state->book_health);
    std::uint64_t health_seen = 0;
    std::vector<DepthUpdate> batch;
    batch.reserve(256);
    const std::size_t fill_wake = std::max<std::size_t>(1, rx.capacity() / 2);
    for (;;) {
        if (stop.requested()) {
            gui_log().info("WS depth background task shutting down");
            co_return;
        }
        // Whatever is queued is applied under one lock of the book; frames are built only on
        // ticks, so a busy feed costs the page at most ten redraws a second.
        batch.clear();
        while (batch.size() < 256) {
            auto u = rx.try_recv();
            if (!u) break;
            batch.push_back(std::move(*u));
        }
        if (!batch.empty()) {
            state->note_record();
            auto book = co_await state->book.lock();
            for (auto& u : batch) apply_update(*book, std::move(u));
            changed = true;
        } else if (rx.ended()) {
            co_await stream_ended(app, state);
            co_return;
        }
        const auto now = Clock::now();
        if (now >= due) {
            due = next_on_grid(due, now);
            // The book's health before the rest of the queue is taken, and after it (in
            // build_frame): the frame is drawn under the worse of the two, since the feed says
            // worse news before the rows it is about and better news only after them.
            std::optional<BookHealthView> before;
            if (health) {
                if (auto v = view_of(*health); !v.health.verified) before = std::move(v);
            }
            // A frame is built from everything that came before it: what is queued still is
            // applied (what is there, never waiting for more).
            batch.clear();
            while (batch.size() < 2 * rx.capacity()) {
                auto u = rx.try_recv();
                if (!u) break;
                batch.push_back(std::move(*u));
            }
            if (!batch.empty()) {
                auto book = co_await state->book.lock();
                for (auto& u : batch) apply_update(*book, std::move(u));
                changed = true;
            }
            const bool dirty = state->depth_dirty.exchange(false);
            if (health && health->version() != health_seen) {
                health_seen = health->version();
                changed = true;
            }
            if (dirty || changed) {
                auto frame = co_await build_frame(state);
                if (!frame.health && before) frame.health = std::move(before);
                app->emit_text("depth-update", frame_json(frame));
                changed = false;
            }
            continue;
        }
        if (!batch.empty()) continue;  // more may be queued already

        // Updates are only drawn on ticks, so the task sleeps until the next tick and is woken
        // early only when the channel is half full (or ends): a steady feed then costs ten
        // wake-ups a second, not one per update, and a burst never stalls the reader.
        // Whatever woke the task, the top of the loop looks at everything.
        co_await stop.race(rt::race(rt::Bias::Priority, filled(rx, fill_wake), sleep_until(due)));
    }
}

}  // namespace quorvane::gui
