// Hot paths of the market-data model: decode, book update, ladder aggregation, frame metrics.
// Run a Release build: build-release/quorvane/bench/quorvane_bench
#include "quorvane/core/book.hpp"
#include "quorvane/core/envelope.hpp"
#include "quorvane/core/metrics.hpp"
#include "quorvane/devkit/envelope_encoder.hpp"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <random>

// Counts every allocation in the process, so a benchmark can report allocations per iteration.
static std::atomic<std::uint64_t> g_allocations{0};

// A request for zero bytes is raised to one, because malloc(0) may return null and that would be
// taken for a lack of memory. Relaxed order is enough for a plain count that guards no other data.
void* operator new(std::size_t n) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
    throw std::bad_alloc();
}
// Memory from the operator new above comes from malloc, so both forms of delete must hand it to
// free.
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}

namespace quorvane {
namespace {

// The caller reads `before` just ahead of its timed loop, which leaves setup out of the count. The
// counter is divided by the number of iterations: 500 allocations in 1000 iterations show as 0.5.
void report_allocations(benchmark::State& state, std::uint64_t before) {
    state.counters["allocs/iter"] = benchmark::Counter(
        static_cast<double>(g_allocations.load() - before), benchmark::Counter::kAvgIterations);
}

void BM_DecodeDepth(benchmark::State& state) {
    // The message is encoded once outside the loop, so only decoding is timed.
    const auto bytes = devkit::encode_envelope(
        L2Envelope{1042, msg::Depth{"AAPL", 3, 1, "bid", 187.25, 300, "ARCA"}});
    for (auto _ : state) {
        auto env = decode_envelope(bytes);
        benchmark::DoNotOptimize(env);
    }
}
BENCHMARK(BM_DecodeDepth);

void BM_DecodeSnapshot50(benchmark::State& state) {
    msg::Snapshot snap{"AAPL", {}, {}};
    // This makes 50 rows, 25 a side: bids fall from 187.00 to 186.76 and asks rise from 187.01 to
    // 187.25, so the sides do not cross.
    for (int i = 0; i < 25; ++i) {
        snap.bids.push_back({i, "bid", 187.0 - i * 0.01, 100 + i, "NSDQ"});
        snap.asks.push_back({i, "ask", 187.01 + i * 0.01, 100 + i, "ARCA"});
    }
    const auto bytes = devkit::encode_envelope(L2Envelope{1, snap});
    for (auto _ : state) {
        auto env = decode_envelope(bytes);
        benchmark::DoNotOptimize(env);
    }
}
BENCHMARK(BM_DecodeSnapshot50);

void BM_ApplyUpdate(benchmark::State& state) {
    L2Book book("AAPL");
    std::vector<DepthUpdate> updates;
    // The fixed seed gives each run the same updates. The braces below evaluate their values from
    // left to right, so the order of the draws is fixed too.
    std::mt19937 rng(7);
    for (int i = 0; i < 4096; ++i) {
        updates.push_back(DepthUpdate{
            static_cast<std::int32_t>(rng() % 200), rng() % 2 ? BookSide::Bid : BookSide::Ask,
            rng() % 10 == 0 ? DepthOperation::Delete : DepthOperation::Update,
            100.0 + (rng() % 500) * 0.01, static_cast<std::int64_t>(rng() % 1000 + 1), "ARCA"});
    }
    std::size_t i = 0;
    for (auto _ : state) {
        // The mask wraps the index and works because 4096 is a power of two: 4096 & 4095 is 0. The
        // book is not reset between passes, so later passes update an already filled book.
        apply_update(book, updates[i++ & 4095]);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_ApplyUpdate);

void BM_Aggregate1000Rows50Levels(benchmark::State& state) {
    L2Book book("AAPL");
    const char* exchanges[] = {"NSDQ", "ARCA", "EDGX", "BATS", "IEX", "MEMX", "NYSE"};
    // The 1000 rows fall on 200 prices from 100.00 down to 98.01, five rows to a price. Rows at
    // one price are 200 apart, and 200 % 7 is 4, so the five come from different exchanges and
    // aggregation has real merging to do.
    for (int i = 0; i < 1000; ++i) {
        apply_update(book, DepthUpdate{i, BookSide::Bid, DepthOperation::Insert,
                                       100.0 - (i % 200) * 0.01, 100 + i, exchanges[i % 7]});
    }
    for (auto _ : state) {
        auto levels = L2Book::aggregate(book.bids, 50, true);
        benchmark::DoNotOptimize(levels);
    }
}
BENCHMARK(BM_Aggregate1000Rows50Levels)->Unit(benchmark::kMicrosecond);

void BM_UpdateFrame(benchmark::State& state) {
    MetricsTracker tracker;
    std::int64_t i = 0;
    const auto before = g_allocations.load();
    for (auto _ : state) {
        ++i;
        // The periods 37, 53 and 5 share no factor, so the same set of inputs returns only after
        // 9805 iterations.
        auto m = update_frame(tracker, 1000 + (i % 37), 900 + (i % 53), 100.0 + (i % 5) * 0.01);
        benchmark::DoNotOptimize(m);
    }
    report_allocations(state, before);
}
BENCHMARK(BM_UpdateFrame);

}  // namespace
}  // namespace quorvane

BENCHMARK_MAIN();
