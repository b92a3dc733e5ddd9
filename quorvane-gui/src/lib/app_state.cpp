/*
 * Sets up the back end's shared state from the start values and stamps record arrivals on a clock
 * that never runs backwards.
 */
#include "app_state.hpp"

#include <chrono>

namespace quorvane::gui {

// Members are built in the header's order, not this list's. The recording path and speed in init
// are not taken over: replay starts empty.
AppState::AppState(rt::Executor ex, InitialState init)
    : symbol(ex),
      metrics(ex),
      connected(ex, false),
      company_info(ex),
      ibkr_rows(ex, init.ibkr_rows),
      depth(ex, init.depth),
      shutdown_tx(ex),
      depth_task(ex),
      trades_task(ex),
      volume_task(ex),
      info_task(ex),
      status_task(ex),
      total_volume(ex, 0.0),
      vwap(ex, 0.0),
      stats_visible(ex, true),
      always_on_top(ex, init.view.start_on_top),
      luld_enabled(ex, init.luld_enabled),
      luld_connected(ex, false),
      luld_shutdown_tx(ex),
      luld_task(ex),
      book(ex, L2Book(std::string())),
      connect_lock(ex),
      settings(ex, std::move(init.settings)),
      view(ex, init.view),
      health_task(ex),
      feed_tasks(ex),
      link(ex),
      book_health(ex),
      needs_setup(init.needs_setup),
      replay(ex),
      session_protocol(ex),
      stale_override(ex, init.stale_override),
      recorder(std::move(init.recorder)) {}

// The steady clock's epoch is arbitrary, so only differences between two readings mean anything,
// not a reading as a date.
std::int64_t AppState::now_ns() noexcept {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void AppState::note_record() noexcept {
    // Relaxed order suffices for a lone timestamp, but seeing it guarantees nothing about other
    // fields.
    last_record_ns.store(now_ns(), std::memory_order_relaxed);
}

}  // namespace quorvane::gui
