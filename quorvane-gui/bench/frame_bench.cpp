// One "depth-update" frame at depth 50 from a book of 1,000 rows a side: ladders, statistics
// and the JSON text, as the depth task builds it each tick.
#include "payloads.hpp"
#include "tasks.hpp"

#include <benchmark/benchmark.h>

namespace {

using namespace quorvane;

L2Book busy_book() {
    L2Book book("AAPL");
    const char* exchanges[] = {"NSDQ", "ARCA", "EDGX", "BATS", "IEX", "MEMX", "NYSE"};
    for (int i = 0; i < 1000; ++i) {
        apply_update(book, DepthUpdate{i, BookSide::Bid, DepthOperation::Insert,
                                       100.0 - (i % 200) * 0.01, 100 + i, exchanges[i % 7]});
        apply_update(book, DepthUpdate{i, BookSide::Ask, DepthOperation::Insert,
                                       100.01 + (i % 200) * 0.01, 100 + i, exchanges[i % 7]});
    }
    return book;
}

void BM_BuildFrameDepth50(benchmark::State& state) {
    const L2Book book = busy_book();
    MetricsTracker tracker;
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto frame = gui::ladder_of(book, 50);
        frame.metrics = update_frame(tracker, displayed_total(frame.bids),
                                     displayed_total(frame.asks), frame.best_bid);
        const std::string text = gui::frame_json(frame);
        bytes = text.size();
        benchmark::DoNotOptimize(text.data());
    }
    state.counters["json_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_BuildFrameDepth50)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
