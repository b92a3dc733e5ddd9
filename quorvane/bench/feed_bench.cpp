// End-to-end throughput of a relay feed over loopback: relay simulator -> feed client ->
// drained depth channel, with the simulator's own send rate beside it, and resident memory
// sampled every second.
//   feed_bench [--transport ws|quic-datagram|quic-stream] [--seconds S] [--rate MSGS_PER_S]
//   (rate 0: as fast as possible)
#include "quorvane/core/log.hpp"
#include "quorvane/devkit/relay_sim.hpp"
#include "quorvane/devkit/test_pki.hpp"
#include "quorvane/feed/channels.hpp"
#include "quorvane/relay/quic_client.hpp"
#include "quorvane/relay/ws_client.hpp"
#include "quorvane/rt/task.hpp"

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

// Measures a simulated relay and a feed client in one process, each on a runtime with one thread.
// The client pushes depth updates into a channel, a drain coroutine counts them, and the main
// thread reads that count and the simulator's own before and after a timed window. Resident memory
// is sampled in the same window and covers simulator and client together. At the end the client is
// stopped and waited for before the simulator is.
long rss_kib() {
    std::ifstream f("/proc/self/statm");
    long pages = 0, resident = 0;
    f >> pages >> resident;
    // The second field of statm counts resident pages, so it is scaled by the page size in KiB:
    // with 4096-byte pages, 1000 pages are 4000 KiB.
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

}  // namespace

int main(int argc, char** argv) {
    using namespace quorvane;
    namespace asio = boost::asio;
    double seconds = 10, rate = 0;
    std::string transport = "ws";
    // Arguments are read in pairs of name and value. A last name without a value is ignored, and
    // an unknown name is skipped together with its value.
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--seconds")) seconds = std::atof(argv[i + 1]);
        if (!std::strcmp(argv[i], "--rate")) rate = std::atof(argv[i + 1]);
        if (!std::strcmp(argv[i], "--transport")) transport = argv[i + 1];
    }
    // Checked before anything is started. Exit code 2 marks a bad argument, 1 a failure during
    // setup.
    if (transport != "ws" && transport != "quic-datagram" && transport != "quic-stream") {
        std::fprintf(stderr, "unknown transport %s\n", transport.c_str());
        return 2;
    }
    const bool quic = transport != "ws";
    log::init(log::Output::Stderr);

    // The client side gets the two threads the application would give it.
    rt::Runtime sim_rt(1), client_rt(1);
    relay_sim::Config cfg;
    // With trades, the snapshot and contract information off, the simulator's count of data
    // messages can be set beside the client's count of depth records.
    cfg.with_trades = false;
    cfg.send_snapshot = false;
    cfg.send_contract_info = false;
    cfg.rate = rate;
    cfg.batch_writes = true;  // so that the simulator is not what limits the measurement
    net::TlsTrust trust;
    if (quic) {
        auto pki = devkit::make_test_pki();
        if (!pki) {
            std::fprintf(stderr, "%s\n", pki.error().text.c_str());
            return 1;
        }
        cfg.tls_cert_pem = pki->server_cert_pem;
        cfg.tls_key_pem = pki->server_key_pem;
        // Port 0 lets the system pick a free port; the client gets the address from quic_url()
        // once the simulator has started.
        cfg.quic_port = 0;
        cfg.quic_streams_only = transport == "quic-stream";
        trust.ca_pem = pki->ca_cert_pem;
    }
    auto sim = relay_sim::RelaySim::start(sim_rt.executor(), cfg);
    if (!sim) {
        std::fprintf(stderr, "%s\n", sim.error().text.c_str());
        return 1;
    }

    auto ex = client_rt.executor();
    auto [senders, rx] = make_feed_channels(ex);
    auto [stop_tx, stop_rx] = rt::stop_signal(ex);
    std::atomic<std::uint64_t> received{0};

    // The channel and the counter are passed as parameters, not captured. The lambda object is
    // gone after this statement, and captures would go with it, while parameters live in the
    // coroutine's frame. The counter stays a reference to main's variable.
    auto drain = rt::TaskHandle::spawn(
        ex,
        [](rt::Receiver<DepthUpdate> rx, std::atomic<std::uint64_t>& n) -> asio::awaitable<void> {
            for (;;) {
                auto v = co_await rx.recv();
                if (!v) break;
                n.fetch_add(1, std::memory_order_relaxed);
            }
        }(std::move(rx.depth), received));
    // Both branches move the stop receiver and the senders, but only the chosen one is evaluated,
    // so each is moved once.
    auto client =
        quic ? rt::TaskHandle::spawn(
                   ex, quic_client::subscribe("AAPL", (*sim)->quic_url(), std::nullopt,
                                              std::move(stop_rx), std::move(senders), false, trust))
             : rt::TaskHandle::spawn(
                   ex, ws_client::subscribe("AAPL", (*sim)->ws_url(), std::move(stop_rx),
                                            std::move(senders), false));

    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // connect and warm up
    // These starting values are subtracted at the end, which keeps the warm-up out of both rates.
    const auto r0 = received.load();
    const auto s0 = (*sim)->stats().data_messages.load();
    const auto t0 = std::chrono::steady_clock::now();
    long rss_min = rss_kib(), rss_max = rss_min;
    const long rss_start = rss_min;
    // The length is cut to whole seconds, so 2.5 gives two samples. The rates divide by the
    // measured time, not by the requested one.
    for (int i = 0; i < static_cast<int>(seconds); ++i) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        const long r = rss_kib();
        rss_min = std::min(rss_min, r);
        rss_max = std::max(rss_max, r);
    }
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const auto r1 = received.load();
    const auto s1 = (*sim)->stats().data_messages.load();

    std::printf("transport         %s\n", transport.c_str());
    std::printf("duration          %.1f s\n", elapsed);
    std::printf("simulator sent    %.0f msgs/s\n", static_cast<double>(s1 - s0) / elapsed);
    std::printf("client received   %.0f depth records/s\n", static_cast<double>(r1 - r0) / elapsed);
    // The spread is relative to the minimum: 20000 to 21000 KiB prints as 5.0 %.
    std::printf(
        "resident memory   start %ld KiB, min %ld KiB, max %ld KiB (%.1f %% spread over the run)\n",
        rss_start, rss_min, rss_max,
        100.0 * static_cast<double>(rss_max - rss_min) / static_cast<double>(rss_min));

    // The simulator is still running at this point, so the client ends because of the signal and
    // not because of a lost connection.
    stop_tx.send(true);
    while (!client.is_finished()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    (*sim)->stop();
    return 0;
}
