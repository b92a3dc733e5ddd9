#pragma once
// When queued events go to the page. Every delivery makes the page draw, and under software
// rendering a draw costs milliseconds however little changed, so deliveries are few:
// - events wait a little (kEventDelay) so that those emitted together arrive together;
// - prints wait longer (kPrintDelay): the next depth frame, due within that time while the book
//   moves, takes them along, so a busy tape costs no draws of its own;
// - a delivery is never sent while the page is still evaluating the previous one, so a page that
//   falls behind receives fewer, larger batches instead of an ever longer backlog.
// Events are never dropped or reordered. Free of GTK: the shell owns the timers and the page.
#include "page_origin.hpp"

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

namespace quorvane::gui {

class DeliverySchedule {
  public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::milliseconds kEventDelay{15};
    static constexpr std::chrono::milliseconds kPrintDelay{100};

    // A timer for the shell to start; when it fires, it passes the id to take().
    struct Timer {
        std::uint64_t id;
        Clock::time_point due;
    };

    // Queues an event (any thread). Returns a timer to start when this event must go out
    // sooner than any timer already running would take it.
    std::optional<Timer> push(page::QueuedEvent event, Clock::time_point now);

    // A timer fired (main thread): the batch to deliver, or nothing when the timer was replaced
    // by a sooner one or a delivery is still being evaluated. A non-empty batch counts as being
    // delivered until delivered() is called, also when the shell could not deliver it.
    std::vector<page::QueuedEvent> take(std::uint64_t timer_id);

    // The page has evaluated the last batch: a timer for what was queued meanwhile, if anything.
    std::optional<Timer> delivered(Clock::time_point now);

  private:
    std::optional<Timer> arm_locked(Clock::time_point due);

    std::mutex mu_;
    std::vector<page::QueuedEvent> queue_;
    std::optional<Clock::time_point> queue_due_;  // when the queued events must go out
    std::optional<Timer> timer_;                  // the one live timer
    std::uint64_t next_id_ = 1;
    bool in_flight_ = false;
};

}  // namespace quorvane::gui
