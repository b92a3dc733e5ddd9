/*
 * Feeds update_frame with bid quantity, ask quantity and an optional best bid, and checks the
 * figures it returns for each frame. The MetricsTracker carries history from one call to the next,
 * so a test's result depends on the order of its calls and independent cases start with a fresh
 * tracker.
 */
#include "quorvane/core/metrics.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace quorvane {
namespace {

TEST(Metrics, PressureAndWorkedExample) {
    MetricsTracker t;
    // Pressure is 600/400 = 1.5. The imbalance is (600-400)/(600+400) = 0.2, and with a single
    // frame all three sums equal it.
    auto m = update_frame(t, 600, 400, 10.0);
    EXPECT_DOUBLE_EQ(m.pressure, 1.5);
    EXPECT_DOUBLE_EQ(m.cum5, 0.2);
    EXPECT_DOUBLE_EQ(m.cum20, 0.2);
    EXPECT_DOUBLE_EQ(m.cum100, 0.2);
}

TEST(Metrics, NoAskQuantityGivesPressureOne) {
    struct Case {
        std::int64_t bid, ask;
    };
    for (const auto& c : {Case{0, 0}, Case{500, 0}, Case{500, -10}}) {
        MetricsTracker t;
        EXPECT_EQ(update_frame(t, c.bid, c.ask, std::nullopt).pressure, 1.0)
            << c.bid << "/" << c.ask;
    }
}

TEST(Metrics, ZScoreAppearsOnFifthFrameAndIsZeroForFlatHistory) {
    MetricsTracker t;
    for (int i = 0; i < 4; ++i) EXPECT_FALSE(update_frame(t, 100, 100, std::nullopt).pressure_z);
    // Four earlier frames give no score. The fifth has zero deviation, and the score must then be
    // 0 and not the result of 0/0.
    auto fifth = update_frame(t, 100, 100, std::nullopt);
    ASSERT_TRUE(fifth.pressure_z);
    EXPECT_EQ(*fifth.pressure_z, 0.0);
}

TEST(Metrics, ZScoreUsesPopulationDeviationOverLastTwenty) {
    MetricsTracker t;
    // 30 frames at pressure 1, then one at 2: history holds 19 ones and the 2.
    for (int i = 0; i < 30; ++i) update_frame(t, 100, 100, std::nullopt);
    auto m = update_frame(t, 200, 100, std::nullopt);
    const double mean = (19.0 + 2.0) / 20.0;
    // The mean is 1.05 and the variance 0.95/20 = 0.0475, so z is about 4.359; dividing by 19
    // would give about 4.249.
    const double var = (19 * (1 - mean) * (1 - mean) + (2 - mean) * (2 - mean)) / 20.0;
    ASSERT_TRUE(m.pressure_z);
    EXPECT_NEAR(*m.pressure_z, (2.0 - mean) / std::sqrt(var), 1e-12);
}

TEST(Metrics, EmptyDisplayedBookLeavesImbalanceWindowsAlone) {
    MetricsTracker t;
    update_frame(t, 300, 100, std::nullopt);
    // The first frame adds (300-100)/400 = 0.5; a total of zero has no ratio to add.
    auto m = update_frame(t, 0, 0, std::nullopt);
    EXPECT_DOUBLE_EQ(m.cum5, 0.5);
    EXPECT_DOUBLE_EQ(m.cum20, 0.5);
    EXPECT_DOUBLE_EQ(m.cum100, 0.5);
}

TEST(Metrics, ExtremeTotalsStayDefined) {
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
    MetricsTracker t;
    // The difference is kMax + 1 and the total kMax - 1, a ratio that rounds to 1.0 as a double.
    auto m = update_frame(t, kMax, -1, std::nullopt);  // total > 0, difference beyond 64 bits
    EXPECT_DOUBLE_EQ(m.cum5, 1.0);
    m = update_frame(t, kMin, kMin, std::nullopt);  // total below zero: windows unchanged
    EXPECT_DOUBLE_EQ(m.cum5, 1.0);
}

TEST(Metrics, WindowsEvictOldest) {
    MetricsTracker t;
    FrameMetrics m;
    for (int i = 0; i < 6; ++i) m = update_frame(t, 100, 0, std::nullopt);
    EXPECT_DOUBLE_EQ(m.cum5, 5.0);
    EXPECT_DOUBLE_EQ(m.cum20, 6.0);
    EXPECT_DOUBLE_EQ(m.cum100, 6.0);
    // Each of these frames adds -1, enough of them to push every earlier +1 out of even the
    // longest window.
    for (int i = 0; i < 200; ++i) m = update_frame(t, 0, 100, std::nullopt);
    EXPECT_DOUBLE_EQ(m.cum5, -5.0);
    EXPECT_DOUBLE_EQ(m.cum20, -20.0);
    EXPECT_DOUBLE_EQ(m.cum100, -100.0);
}

TEST(Metrics, TickThresholdTable) {
    struct Case {
        double from, to;
        std::uint32_t up, down;
    };
    const Case cases[] = {
        {10.0, 10.000005, 0, 0}, {10.0, 10.0001, 1, 0}, {10.0, 9.9999, 0, 1}, {10.0, 10.0, 0, 0}};
    for (const auto& c : cases) {
        MetricsTracker t;
        update_frame(t, 1, 1, c.from);
        auto m = update_frame(t, 1, 1, c.to);
        EXPECT_EQ(m.upticks, c.up) << c.from << "->" << c.to;
        EXPECT_EQ(m.downticks, c.down) << c.from << "->" << c.to;
    }
}

TEST(Metrics, FrameWithoutBestBidKeepsLastSeen) {
    MetricsTracker t;
    update_frame(t, 1, 1, 10.0);
    auto gap = update_frame(t, 1, 1, std::nullopt);
    EXPECT_EQ(gap.upticks + gap.downticks, 0u);
    EXPECT_EQ(t.last_best_bid, 10.0);
    // Compared with the 10.0 kept across the gap, 10.5 is a rise.
    auto m = update_frame(t, 1, 1, 10.5);
    EXPECT_EQ(m.upticks, 1u);
}

TEST(Metrics, TickHistoryKeepsLastTwenty) {
    MetricsTracker t;
    FrameMetrics m;
    // 26 bids make 25 rises, of which the newest 20 count.
    for (int i = 0; i <= 25; ++i) m = update_frame(t, 1, 1, 10.0 + i);
    EXPECT_EQ(m.upticks, 20u);
    EXPECT_EQ(m.downticks, 0u);
    // The bid falls from 35 to 0 and on to -4: five falls displace the five oldest rises.
    for (int i = 0; i < 5; ++i) m = update_frame(t, 1, 1, 0.0 - i);
    EXPECT_EQ(m.upticks, 15u);
    EXPECT_EQ(m.downticks, 5u);
}

}  // namespace
}  // namespace quorvane
