// The headless back end streaming from the relay simulator: CPU time and resident memory of the
// back-end process, frames per second, and whether the last frame's update_count accounts for
// every update the simulator sent.
//   headless_bench [--seconds S] [--rate MSGS_PER_S]   (rate 0: as fast as the simulator can)
#include "child_process.hpp"
#include "quorvane/devkit/relay_sim.hpp"

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

struct Sample {
    double cpu_seconds = 0;
    long rss_kib = 0;
};

Sample sample(pid_t pid) {
    Sample s;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    // Fields after the command name (which may hold spaces) start after the last ')'.
    std::istringstream rest(text.substr(text.rfind(')') + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::stol(field);
        if (i == 15) stime = std::stol(field);
    }
    s.cpu_seconds = static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
    std::ifstream statm("/proc/" + std::to_string(pid) + "/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    s.rss_kib = resident * (sysconf(_SC_PAGESIZE) / 1024);
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace quorvane;
    using namespace std::chrono_literals;
    double seconds = 60, rate = 5000;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--seconds")) seconds = std::atof(argv[i + 1]);
        if (!std::strcmp(argv[i], "--rate")) rate = std::atof(argv[i + 1]);
    }
    rt::Runtime sim_rt(1);
    relay_sim::Config cfg;
    cfg.rate = rate;
    cfg.with_trades = false;
    cfg.send_snapshot = false;
    cfg.send_contract_info = false;
    // A known number of updates, after which the simulator goes quiet (connection kept): the
    // last frame must then count every one of them.
    const std::uint64_t total =
        rate > 0 ? static_cast<std::uint64_t>(rate * (seconds + 1.5)) : 1'000'000;
    cfg.stall_after = total;
    auto sim = relay_sim::RelaySim::start(sim_rt.executor(), cfg);
    if (!sim) {
        std::fprintf(stderr, "%s\n", sim.error().text.c_str());
        return 1;
    }
    char home[] = "/tmp/headless_bench_XXXXXX";
    if (!::mkdtemp(home)) return 1;
    gui::testing::ChildProcess backend(QUORVANE_HEADLESS_PATH,
                                       {"--protocol", "ws", "--remote", (*sim)->ws_url(), "AAPL"},
                                       {{"HOME", home}, {"QUORVANE_LOG", "warn"}});

    std::atomic<std::uint64_t> frames{0}, last_count{0};
    std::atomic<bool> reading{true};
    std::thread reader([&] {
        while (reading) {
            auto line = backend.read_line(200ms);
            if (!line) continue;
            if (line->find("\"event\":\"depth-update\"") == std::string::npos) continue;
            ++frames;
            auto j = nlohmann::json::parse(*line, nullptr, false);
            if (!j.is_discarded()) last_count = j["payload"]["update_count"].get<std::uint64_t>();
        }
    });

    std::this_thread::sleep_for(1s);  // connect and warm up
    const pid_t pid = backend.pid();
    const auto sent0 = (*sim)->stats().data_messages.load();
    const auto frames0 = frames.load();
    const auto first = sample(pid);
    const auto t0 = std::chrono::steady_clock::now();
    long rss_min = first.rss_kib, rss_max = first.rss_kib;
    for (int i = 0; i < static_cast<int>(seconds); ++i) {
        std::this_thread::sleep_for(1s);
        const auto s = sample(pid);
        rss_min = std::min(rss_min, s.rss_kib);
        rss_max = std::max(rss_max, s.rss_kib);
    }
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const auto last = sample(pid);
    const auto sent = (*sim)->stats().data_messages.load() - sent0;
    const auto framed = frames.load() - frames0;

    // Let the feed run out and the last frame come: it must count every update sent.
    const auto give_up = std::chrono::steady_clock::now() + 120s;
    while ((*sim)->stats().data_messages.load() < total &&
           std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(50ms);
    std::this_thread::sleep_for(500ms);
    const auto total_sent = (*sim)->stats().data_messages.load();
    std::printf("rate asked         %.0f msgs/s\n", rate);
    std::printf("simulator sent     %.0f depth updates/s\n", static_cast<double>(sent) / wall);
    std::printf("frames             %.1f per second\n", static_cast<double>(framed) / wall);
    std::printf("back-end CPU       %.2f %% of one core\n",
                100.0 * (last.cpu_seconds - first.cpu_seconds) / wall);
    std::printf("back-end memory    start %ld KiB, min %ld KiB, max %ld KiB\n", first.rss_kib,
                rss_min, rss_max);
    std::printf("updates accounted  last update_count %llu of %llu sent (%s)\n",
                static_cast<unsigned long long>(last_count.load()),
                static_cast<unsigned long long>(total_sent),
                last_count.load() == total_sent ? "all" : "MISSING");

    backend.terminate();
    backend.wait(10s);
    reading = false;
    reader.join();
    (*sim)->stop();
    std::filesystem::remove_all(home);
    return last_count.load() == total_sent ? 0 : 1;
}
