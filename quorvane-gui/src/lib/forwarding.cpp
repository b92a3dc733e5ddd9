// The five forwarders: trades to the tape, volume and VWAP into the state, the company line,
// feed status texts, and LULD bands. None of them logs.
#include "session_wait.hpp"
#include "tasks.hpp"

namespace quorvane::gui {

namespace asio = boost::asio;

// Runs until next_or_stop gives anything but an item. Each trade is noted in the state first and
// then emitted.
asio::awaitable<void> ws_trades_background(AppHandle app, SharedState state,
                                           rt::Receiver<TradeUpdate> rx, rt::StopSignal stop) {
    // One Pacer serves the whole loop, so it is built once outside it; the company, status and
    // LULD loops wait without one.
    Pacer pacer(FORWARD_PACE);
    for (;;) {
        auto next = co_await next_or_stop(stop, rx, &pacer);
        if (next.kind != Next<TradeUpdate>::Item) co_return;
        state->note_record();
        auto& t = *next.item;
        // The two strings are moved out because this item belongs to the loop turn and is not read
        // again.
        app->emit("trade-update", to_json(TradeUpdatePayload{std::move(t.time), t.price, t.size,
                                                             std::move(t.exchange)}));
    }
}

// The app handle is unnamed because nothing is emitted here; the figures are only left in the
// state.
asio::awaitable<void> ws_rtvolume_background(AppHandle, SharedState state,
                                             rt::Receiver<RtVolumeUpdate> rx, rt::StopSignal stop) {
    Pacer pacer(FORWARD_PACE);
    for (;;) {
        auto next = co_await next_or_stop(stop, rx, &pacer);
        if (next.kind != Next<RtVolumeUpdate>::Item) co_return;
        state->note_record();
        // Comparisons are false for NaN, so a non-number keeps the stored value too.
        if (next.item->total_volume > 0.0) {
            // The guard's block ends before the VWAP lock is taken, so the two locks are never
            // held together, and a reader may meet a new volume beside the older VWAP.
            auto g = co_await state->total_volume.lock();
            *g = next.item->total_volume;
        }
        // Judged apart from the volume: an update with volume 1200 and VWAP 0 stores 1200 and
        // leaves the VWAP as it was.
        if (next.item->vwap > 0.0) {
            auto g = co_await state->vwap.lock();
            *g = next.item->vwap;
        }
    }
}

asio::awaitable<void> ws_info_background(AppHandle app, SharedState state,
                                         rt::Receiver<CompanyInfoUpdate> rx, rt::StopSignal stop) {
    for (;;) {
        auto next = co_await next_or_stop(stop, rx);
        if (next.kind != Next<CompanyInfoUpdate>::Item) co_return;
        state->note_record();
        if (!*next.item) co_return;  // the feed has no company details
        const auto& info = **next.item;
        CompanyInfoPayload p{info.long_name, info.industry, info.category};
        {
            // Stored before the event goes out, so a state read prompted by "company-info" finds
            // the same company. The lock is released before the emit.
            auto g = co_await state->company_info.lock();
            *g = p;
        }
        app->emit("company-info", to_json(p));
    }
}

asio::awaitable<void> ws_status_background(AppHandle app, SharedState state,
                                           rt::Receiver<std::string> rx, rt::StopSignal stop) {
    for (;;) {
        auto next = co_await next_or_stop(stop, rx);
        if (next.kind != Next<std::string>::Item) co_return;
        state->note_record();
        // The text travels as a bare JSON string, not as an object.
        app->emit("depth-status", Json(*next.item));
    }
}

// Listens to its own stop signal, not the one the other forwarders share, so stop_luld_task can
// end it alone.
asio::awaitable<void> luld_multiplexed_background(AppHandle app, SharedState state,
                                                  std::string symbol, rt::Receiver<LuldUpdate> rx,
                                                  rt::StopSignal stop) {
    bool enabled = false;
    {
        // Read once at the start; a later change of the setting does not alter this run.
        auto g = co_await state->luld_enabled.lock();
        enabled = *g;
    }
    if (enabled) {
        {
            auto g = co_await state->luld_connected.lock();
            *g = true;
        }
        app->emit("luld-connection-status", luld_connection_status(true));
    }
    for (;;) {
        auto next = co_await next_or_stop(stop, rx);
        // Leaves by break, not co_return, so that the flag and the page are still told of the end
        // below.
        if (next.kind != Next<LuldUpdate>::Item) break;
        state->note_record();
        app->emit("luld-update",
                  to_json(LuldUpdatePayload{symbol, next.item->limit_up, next.item->limit_down}));
    }
    {
        auto g = co_await state->luld_connected.lock();
        *g = false;
    }
    app->emit("luld-connection-status", luld_connection_status(false));
}

}  // namespace quorvane::gui
