/*
 * Updates rolling order book statistics from one frame's bid and ask totals and returns the
 * resulting snapshot. All history lives in the caller's tracker, so frames must be fed in order,
 * and a skipped input leaves its windows as they were.
 */
#include "quorvane/core/metrics.hpp"

#include <cmath>

namespace quorvane {

namespace {
constexpr std::size_t kPressureWindow = 20;
constexpr std::size_t kTickWindow = 20;
constexpr std::size_t kMinPressuresForZ = 5;
constexpr double kZeroDeviation = 1e-9;
constexpr double kTickEpsilon = 1e-5;
}  // namespace

FrameMetrics update_frame(MetricsTracker& t, std::int64_t bid_total, std::int64_t ask_total,
                          std::optional<double> best_bid) {
    FrameMetrics out;

    // An empty ask side counts as balanced, 1.0, which avoids dividing by zero.
    out.pressure =
        ask_total > 0 ? static_cast<double>(bid_total) / static_cast<double>(ask_total) : 1.0;
    t.pressure_history.push_back(out.pressure);
    if (t.pressure_history.size() > kPressureWindow) t.pressure_history.pop_front();

    const std::size_t n = t.pressure_history.size();
    // The window already includes the current value. For pressures 1, 1, 1, 1, 2 the mean is 1.2,
    // the population deviation 0.4 and the score (2 - 1.2) / 0.4 = 2.
    if (n >= kMinPressuresForZ) {
        double sum = 0.0;
        for (std::size_t i = 0; i < n; ++i) sum += t.pressure_history[i];
        const double mean = sum / static_cast<double>(n);
        double squares = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
            const double d = t.pressure_history[i] - mean;
            squares += d * d;
        }
        const double sd = std::sqrt(squares / static_cast<double>(n));
        out.pressure_z = sd > kZeroDeviation ? (out.pressure - mean) / sd : 0.0;
    }

    // Wide arithmetic: totals are sums of wire sizes and may sit near the 64-bit limits.
    const __int128 total = static_cast<__int128>(bid_total) + ask_total;
    // Bids of 300 against asks of 100 give 200 / 400 = 0.5. An empty book adds no sample.
    if (total > 0) {
        const double imbalance = static_cast<double>(static_cast<__int128>(bid_total) - ask_total) /
                                 static_cast<double>(total);
        push_window(t.window_5, t.sum_5, 5, imbalance);
        push_window(t.window_20, t.sum_20, 20, imbalance);
        push_window(t.window_100, t.sum_100, 100, imbalance);
    }

    // Only moves beyond the tolerance are recorded, so the window spans the last 20 price changes,
    // not 20 frames. The first bid just sets the reference.
    if (best_bid) {
        if (t.last_best_bid) {
            if (*best_bid > *t.last_best_bid + kTickEpsilon) {
                t.tick_history.push_back(1);
            } else if (*best_bid < *t.last_best_bid - kTickEpsilon) {
                t.tick_history.push_back(-1);
            }
            if (t.tick_history.size() > kTickWindow) t.tick_history.pop_front();
        }
        t.last_best_bid = best_bid;
    }

    out.cum100 = t.sum_100;
    out.cum20 = t.sum_20;
    out.cum5 = t.sum_5;
    for (std::size_t i = 0; i < t.tick_history.size(); ++i) {
        if (t.tick_history[i] > 0) ++out.upticks;
        if (t.tick_history[i] < 0) ++out.downticks;
    }
    return out;
}

}  // namespace quorvane
