/*
 * Decides when queued events leave as one batch, using a single live timer. push() arms or
 * replaces it, take() hands out the batch and holds back further timers, and delivered() lifts
 * that hold.
 */
#include "delivery_schedule.hpp"

#include <algorithm>

namespace quorvane::gui {

std::optional<DeliverySchedule::Timer> DeliverySchedule::push(page::QueuedEvent event,
                                                              Clock::time_point now) {
    const auto due = now + (event.name == "trade-update" ? Clock::duration(kPrintDelay)
                                                         : Clock::duration(kEventDelay));
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(event));
    queue_due_ = queue_due_ ? std::min(*queue_due_, due) : due;
    if (in_flight_) return std::nullopt;  // delivered() arms the timer
    // A print at 0 ms arms a timer for 100; a depth event at 20 is due at 35, so a new timer
    // replaces the first.
    if (timer_ && timer_->due <= *queue_due_) return std::nullopt;
    return arm_locked(*queue_due_);
}

std::vector<page::QueuedEvent> DeliverySchedule::take(std::uint64_t timer_id) {
    std::lock_guard lock(mu_);
    // A replaced timer still fires, but its id no longer matches.
    if (!timer_ || timer_->id != timer_id) return {};
    timer_.reset();
    if (queue_.empty()) return {};
    std::vector<page::QueuedEvent> batch;
    batch.swap(queue_);
    queue_due_.reset();
    in_flight_ = true;
    return batch;
}

std::optional<DeliverySchedule::Timer> DeliverySchedule::delivered(Clock::time_point now) {
    std::lock_guard lock(mu_);
    in_flight_ = false;
    if (queue_.empty()) return std::nullopt;
    // The due time may have passed during evaluation.
    return arm_locked(std::max(now, *queue_due_));
}

std::optional<DeliverySchedule::Timer> DeliverySchedule::arm_locked(Clock::time_point due) {
    timer_ = Timer{next_id_++, due};
    return timer_;
}

}  // namespace quorvane::gui
