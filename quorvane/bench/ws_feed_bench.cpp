// End-to-end throughput of the WebSocket feed over loopback: relay simulator -> ws_client ->
// drained depth channel, with the simulator's own send rate beside it, and resident memory
// sampled every second.
//   ws_feed_bench [--seconds S] [--rate MSGS_PER_S]   (rate 0: as fast as possible)
#include "quorvane/log.hpp"
#include "quorvane/rt/task.hpp"
#include "quorvane/ws_client.hpp"
#include "relay_sim.hpp"

#include <boost/asio/steady_timer.hpp>

#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

namespace {

// The second field of statm is the resident set in pages, so the page size in KiB turns it into
// KiB: 5000 pages of 4096 bytes give 5000 * 4 = 20000. If the file cannot be opened, the result is
// 0.
long rss_kib() {
    std::ifstream f("/proc/self/statm");
    long pages = 0, resident = 0;
    f >> pages >> resident;
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

}  // namespace

int main(int argc, char** argv) {
    using namespace quorvane;
    namespace asio = boost::asio;
    double seconds = 10, rate = 0;
    // Options are read as name and value pairs. A last name without a value is ignored, an unknown
    // name is skipped with the word after it, and a value that is not a number reads as 0.
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--seconds")) seconds = std::atof(argv[i + 1]);
        if (!std::strcmp(argv[i], "--rate")) rate = std::atof(argv[i + 1]);
    }
    log::init(log::Output::Stderr);

    // The client side gets the two threads the application would give it.
    rt::Runtime sim_rt(1), client_rt(1);
    relay_sim::Config cfg;
    // Trades, the snapshot and the contract line are switched off because only depth records are
    // counted below.
    cfg.with_trades = false;
    cfg.send_snapshot = false;
    cfg.send_contract_info = false;
    cfg.rate = rate;
    cfg.batch_writes = true;  // so that the simulator is not what limits the measurement
    auto sim = relay_sim::RelaySim::start(sim_rt.executor(), cfg);
    if (!sim) {
        std::fprintf(stderr, "%s\n", sim.error().text.c_str());
        return 1;
    }

    auto ex = client_rt.executor();
    // Only depth_rx is drained. The other receivers stay in main's scope, unread, until it
    // returns.
    auto [depth_tx, depth_rx] = rt::channel<DepthUpdate>(ex, 1000);
    auto [t_tx, t_rx] = rt::channel<TradeUpdate>(ex, 1000);
    auto [v_tx, v_rx] = rt::channel<RtVolumeUpdate>(ex, 200);
    auto [c_tx, c_rx] = rt::channel<CompanyInfoUpdate>(ex, 4);
    auto [s_tx, s_rx] = rt::channel<std::string>(ex, 16);
    auto [l_tx, l_rx] = rt::channel<LuldUpdate>(ex, 50);
    auto [stop_tx, stop_rx] = rt::watch<bool>(ex, false);
    // Raised on the client runtime while main reads it, hence atomic.
    std::atomic<std::uint64_t> received{0};

    // The lambda captures nothing and takes its state as parameters. Parameters live in the
    // coroutine frame, whereas captures would go with the temporary lambda at the end of this
    // statement, before the task is done.
    auto drain = rt::TaskHandle::spawn(
        ex,
        [](rt::Receiver<DepthUpdate> rx, std::atomic<std::uint64_t>& n) -> asio::awaitable<void> {
            for (;;) {
                auto v = co_await rx.recv();
                if (!v) break;
                // Relaxed order is enough, since no other data is published through this count.
                n.fetch_add(1, std::memory_order_relaxed);
            }
        }(std::move(depth_rx), received));
    auto client = rt::TaskHandle::spawn(
        ex, ws_client::subscribe("AAPL", (*sim)->ws_url(), std::move(stop_rx),
                                 FeedSenders{std::move(depth_tx), std::move(t_tx), std::move(v_tx),
                                             std::move(c_tx), std::move(s_tx), std::move(l_tx)},
                                 false));

    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // connect and warm up
    // Both counters are read after the warm-up and the rates use differences, so earlier traffic
    // is left out.
    const auto r0 = received.load();
    const auto s0 = (*sim)->stats().data_messages.load();
    const auto t0 = std::chrono::steady_clock::now();
    long rss_min = rss_kib(), rss_max = rss_min;
    const long rss_start = rss_min;
    // The cast drops the fraction: 2.9 seconds gives two samples, and anything below 1 gives none,
    // leaving start, min and max equal.
    for (int i = 0; i < static_cast<int>(seconds); ++i) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        const long r = rss_kib();
        rss_min = std::min(rss_min, r);
        rss_max = std::max(rss_max, r);
    }
    // Measured rather than taken from the option, because sleeps can overrun and the sampling
    // takes time too.
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const auto r1 = received.load();
    const auto s1 = (*sim)->stats().data_messages.load();

    std::printf("duration          %.1f s\n", elapsed);
    std::printf("simulator sent    %.0f msgs/s\n", static_cast<double>(s1 - s0) / elapsed);
    std::printf("client received   %.0f depth records/s\n", static_cast<double>(r1 - r0) / elapsed);
    // The spread is relative to the minimum: 20000 to 21000 KiB prints 5.0 %.
    std::printf(
        "resident memory   start %ld KiB, min %ld KiB, max %ld KiB (%.1f %% spread over the run)\n",
        rss_start, rss_min, rss_max,
        100.0 * static_cast<double>(rss_max - rss_min) / static_cast<double>(rss_min));

    // The client is told to stop and waited for before the simulator goes, so that it ends by its
    // stop signal and not by a lost connection. Main is a plain thread and cannot co_await, so it
    // polls.
    stop_tx.send(true);
    while (!client.is_finished()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    (*sim)->stop();
    return 0;
}
