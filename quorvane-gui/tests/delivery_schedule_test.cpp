// When queued events reach the page: a short wait for most events, a longer one for prints that
// the next frame takes along, and never a second delivery while the page evaluates the first.
#include "delivery_schedule.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvane::gui {
namespace {

using namespace std::chrono_literals;
using Clock = DeliverySchedule::Clock;

const Clock::time_point t0 = Clock::time_point{} + 1h;

page::QueuedEvent event(const std::string& name, const std::string& payload = "null") {
    return {name, payload};
}

std::vector<std::string> names(const std::vector<page::QueuedEvent>& batch) {
    std::vector<std::string> out;
    for (const auto& e : batch) out.push_back(e.name + ":" + e.payload_json);
    return out;
}

TEST(DeliveryScheduleTest, EventsGoAfterAShortWaitAndPrintsWaitForTheNextFrame) {
    DeliverySchedule s;
    auto print_timer = s.push(event("trade-update", "1"), t0);
    ASSERT_TRUE(print_timer);
    EXPECT_EQ(print_timer->due, t0 + DeliverySchedule::kPrintDelay);
    EXPECT_FALSE(s.push(event("trade-update", "2"), t0 + 10ms))
        << "the running timer is soon enough";

    // A frame brings the delivery forward; the print timer it replaces finds nothing to do.
    auto frame_timer = s.push(event("depth-update", "3"), t0 + 30ms);
    ASSERT_TRUE(frame_timer);
    EXPECT_EQ(frame_timer->due, t0 + 30ms + DeliverySchedule::kEventDelay);
    EXPECT_TRUE(s.take(print_timer->id).empty());
    EXPECT_EQ(names(s.take(frame_timer->id)),
              (std::vector<std::string>{"trade-update:1", "trade-update:2", "depth-update:3"}));
    EXPECT_FALSE(s.delivered(t0 + 50ms)) << "nothing was queued meanwhile";
}

TEST(DeliveryScheduleTest, NothingIsSentWhileThePageIsStillEvaluatingABatch) {
    DeliverySchedule s;
    auto first = s.push(event("connection-status", "1"), t0);
    ASSERT_TRUE(first);
    ASSERT_EQ(s.take(first->id).size(), 1u);

    // Queued while the page works: no timer, however urgent, until the page is done.
    EXPECT_FALSE(s.push(event("trade-update", "2"), t0 + 5ms));
    EXPECT_FALSE(s.push(event("depth-update", "3"), t0 + 6ms));
    EXPECT_TRUE(s.take(first->id).empty()) << "a timer fires only once";

    // Done after the events fell due: they go at once, in the order they came.
    auto next = s.delivered(t0 + 200ms);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->due, t0 + 200ms);
    EXPECT_EQ(names(s.take(next->id)),
              (std::vector<std::string>{"trade-update:2", "depth-update:3"}));

    // Done before they fall due: they keep their own time.
    ASSERT_FALSE(s.push(event("trade-update", "4"), t0 + 210ms));
    auto later = s.delivered(t0 + 220ms);
    ASSERT_TRUE(later);
    EXPECT_EQ(later->due, t0 + 210ms + DeliverySchedule::kPrintDelay);
}

TEST(DeliveryScheduleTest, ABacklogNeverBuildsUpBehindASlowPage) {
    // Each delivery takes everything queued so far, so however slow the page, there is at most
    // one batch in flight and one waiting.
    DeliverySchedule s;
    auto now = t0;
    auto timer = s.push(event("depth-update", "0"), now);
    std::size_t delivered_events = 0;
    int deliveries = 0;
    for (int i = 1; i <= 1000; ++i) {
        now += 1ms;
        if (auto t = s.push(event("trade-update", std::to_string(i)), now)) timer = t;
        if (i % 250 == 0) {  // the page takes 250 ms per batch
            ASSERT_TRUE(timer);
            const auto batch = s.take(timer->id);
            delivered_events += batch.size();
            ++deliveries;
            timer = s.delivered(now);
        }
    }
    EXPECT_EQ(deliveries, 4);
    EXPECT_EQ(delivered_events, 1001u) << "everything queued went out, in four batches";
}

}  // namespace
}  // namespace quorvane::gui
