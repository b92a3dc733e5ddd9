// Replay of a long recording: how long opening it takes (a pass to catalog it, one to index the session), how
// long a start at its middle and at its end takes, and the memory each needs. The recording is
// made here: the synthetic market, one hour at the rate asked.
//   replay_bench [--minutes N] [--rate R]
#include "quorvane/devkit/recording_writer.hpp"
#include "quorvane/source/replay.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

using namespace quorvane;
using Clock = std::chrono::steady_clock;

// Resident and peak resident memory of this process, in KiB.
std::pair<long, long> memory_kib() {
    std::ifstream status("/proc/self/status");
    long rss = 0, peak = 0;
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) rss = std::atol(line.c_str() + 6);
        if (line.rfind("VmHWM:", 0) == 0) peak = std::atol(line.c_str() + 6);
    }
    return {rss, peak};
}

double ms_since(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

}  // namespace

int main(int argc, char** argv) {
    std::uint64_t minutes = 60;
    std::uint64_t rate = 200;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--minutes") == 0)
            minutes = std::strtoull(argv[i + 1], nullptr, 10);
        if (std::strcmp(argv[i], "--rate") == 0) rate = std::strtoull(argv[i + 1], nullptr, 10);
    }
    const std::string path = "/tmp/replay_bench_" + std::to_string(::getpid()) + ".qvr";
    const std::uint64_t count = minutes * 60 * rate;
    {
        devkit::RecordingWriter w(path, FeedProtocol::WebSocket, "ABAT");
        w.session(0, FeedProtocol::WebSocket, "ABAT");
        w.market(1'000, 1'000'000 / rate, count, "ABAT");
    }
    const auto bytes = std::filesystem::file_size(path);
    std::printf("recording          %llu min at %llu msgs/s: %llu entries, %.1f MiB\n",
                static_cast<unsigned long long>(minutes), static_cast<unsigned long long>(rate),
                static_cast<unsigned long long>(count + 3), static_cast<double>(bytes) / (1 << 20));
    const auto [rss0, peak0] = memory_kib();

    auto t = Clock::now();
    auto index = source::ReplayIndex::build(path, "ABAT", 10);
    const double open_ms = ms_since(t);
    if (!index) {
        std::fprintf(stderr, "%s\n", index.error().text.c_str());
        return 1;
    }
    const auto [rss1, peak1] = memory_kib();
    std::printf("open and index     %.0f ms, resident +%ld KiB (peak +%ld KiB)\n", open_ms,
                rss1 - rss0, peak1 - peak0);
    // A start reads the entries from the snapshot before it: the worst case is just before the
    // next snapshot.
    const auto worst = (*index)->duration_us() / 2 + source::REPLAY_SNAPSHOT_EVERY_US - 10'000;
    for (const auto& [name, at] : {std::pair{"seek to the middle", (*index)->duration_us() / 2},
                                   std::pair{"seek to the end   ", (*index)->duration_us()},
                                   std::pair{"seek, worst case  ", worst}}) {
        t = Clock::now();
        auto state = (*index)->state_at(at);
        const double seek_ms = ms_since(t);
        if (!state) {
            std::fprintf(stderr, "%s\n", state.error().text.c_str());
            return 1;
        }
        const auto [rss, peak] = memory_kib();
        std::printf("%s %.2f ms, resident +%ld KiB, book %zu+%zu rows\n", name, seek_ms, rss - rss0,
                    state->book.bids.size(), state->book.asks.size());
        (void)peak;
    }
    std::filesystem::remove(path);
    return 0;
}
