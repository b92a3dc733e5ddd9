// The headless back end streaming from the relay simulator: CPU time and resident memory of the
// back-end process, frames per second, and whether the last frame accounts for every update the
// source sent.
//   headless_bench [--seconds S] [--rate MSGS_PER_S] [--tunnel] [--trades]
// (rate 0: as fast as the simulator can). With --tunnel the session runs in "quic-tunnel" mode:
// depth rows from the gateway stand-in, through the relay simulator's tunnel endpoint. There the
// book turns each gateway row into the slot writes that keep it equal to the gateway's list, so
// the last frame's ladder is checked against the gateway's own rows instead of a count.
#include "child_process.hpp"
#include "quorvane/devkit/gateway_sim.hpp"
#include "quorvane/devkit/relay_sim.hpp"
#include "quorvane/devkit/test_pki.hpp"

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

namespace {

// One side's levels as "price x size" texts, best first: the frame's, or the gateway's rows.
std::vector<std::string> levels(const nlohmann::json& side) {
    std::vector<std::string> out;
    for (const auto& l : side) {
        std::ostringstream t;
        t << l["price"].get<double>() << " x " << l["total_size"].get<std::int64_t>();
        out.push_back(t.str());
    }
    return out;
}

std::vector<std::string> levels(const std::vector<quorvane::gateway_sim::DepthLevel>& rows) {
    std::vector<std::string> out;
    double price = 0;
    std::int64_t size = 0;
    auto flush = [&] {
        std::ostringstream t;
        t << price << " x " << size;
        out.push_back(t.str());
    };
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (i > 0 && rows[i].price != price) flush();
        if (i == 0 || rows[i].price != price) size = 0;
        price = rows[i].price;
        size += rows[i].size;
    }
    if (!rows.empty()) flush();
    return out;
}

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
    bool tunnel = false;
    bool with_trades = false;  // depth alone, the same over both paths; --trades adds prints
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--trades")) with_trades = true;
        if (!std::strcmp(argv[i], "--tunnel")) tunnel = true;
        if (i + 1 == argc) break;
        if (!std::strcmp(argv[i], "--seconds")) seconds = std::atof(argv[i + 1]);
        if (!std::strcmp(argv[i], "--rate")) rate = std::atof(argv[i + 1]);
    }
    // A known number of updates, after which the source goes quiet (connection kept): the last
    // frame must then count every one of them.
    const std::uint64_t total =
        rate > 0 ? static_cast<std::uint64_t>(rate * (seconds + 1.5)) : 1'000'000;
    rt::Runtime sim_rt(1);
    char home[] = "/tmp/headless_bench_XXXXXX";
    if (!::mkdtemp(home)) return 1;
    std::unique_ptr<relay_sim::RelaySim> sim;
    std::unique_ptr<gateway_sim::GatewaySim> gateway;
    std::vector<std::string> args;
    std::map<std::string, std::string> env{{"HOME", home}, {"QUORVANE_LOG", "warn"}};
    if (tunnel) {
        gateway_sim::Config gw;
        gw.rate = rate;
        gw.stall_after = total;
        gw.with_trades = with_trades;
        auto g = gateway_sim::GatewaySim::start(sim_rt.executor(), gw);
        if (!g) {
            std::fprintf(stderr, "%s\n", g.error().text.c_str());
            return 1;
        }
        gateway = std::move(*g);
        auto pki = devkit::make_test_pki();
        relay_sim::Config cfg;
        cfg.tls_cert_pem = pki->server_cert_pem;
        cfg.tls_key_pem = pki->server_key_pem;
        cfg.api_key = "bench-key";
        cfg.tunnel_port = 0;
        cfg.tunnel_services["ibkr"] = "127.0.0.1:" + std::to_string(gateway->port());
        auto s = relay_sim::RelaySim::start(sim_rt.executor(), cfg);
        if (!s) {
            std::fprintf(stderr, "%s\n", s.error().text.c_str());
            return 1;
        }
        sim = std::move(*s);
        const std::string ca = std::string(home) + "/ca.pem";
        std::ofstream(ca) << pki->ca_cert_pem;
        std::filesystem::create_directories(std::string(home) + "/.config/quorvane-gui");
        std::ofstream(std::string(home) + "/.config/quorvane-gui/settings.json")
            << R"({"protocol":"quic-tunnel","tunnel_ibkr_host":"gateway-sim"})";
        args = {"--protocol", "quic-tunnel", "--tunnel-quic-url", sim->tunnel_url(), "--api-key",
                "bench-key",  "AAPL"};
        env.emplace("SSL_CERT_FILE", ca);
    } else {
        relay_sim::Config cfg;
        cfg.rate = rate;
        cfg.with_trades = with_trades;
        cfg.send_snapshot = false;
        cfg.send_contract_info = false;
        cfg.stall_after = total;
        auto s = relay_sim::RelaySim::start(sim_rt.executor(), cfg);
        if (!s) {
            std::fprintf(stderr, "%s\n", s.error().text.c_str());
            return 1;
        }
        sim = std::move(*s);
        args = {"--protocol", "ws", "--remote", sim->ws_url(), "AAPL"};
    }
    // Depth updates the source has sent so far.
    auto sent_now = [&]() -> std::uint64_t {
        return tunnel ? gateway->stats().depth_rows.load() : sim->stats().data_messages.load();
    };
    gui::testing::ChildProcess backend(QUORVANE_HEADLESS_PATH, args, env);

    std::atomic<std::uint64_t> frames{0}, last_count{0};
    std::atomic<bool> reading{true};
    std::mutex last_mutex;
    nlohmann::json last_frame;
    std::thread reader([&] {
        while (reading) {
            auto line = backend.read_line(200ms);
            if (!line) continue;
            if (line->find("\"event\":\"depth-update\"") == std::string::npos) continue;
            ++frames;
            auto j = nlohmann::json::parse(*line, nullptr, false);
            if (j.is_discarded()) continue;
            last_count = j["payload"]["update_count"].get<std::uint64_t>();
            std::lock_guard lock(last_mutex);
            last_frame = std::move(j["payload"]);
        }
    });

    std::this_thread::sleep_for(1s);  // connect and warm up
    const pid_t pid = backend.pid();
    const auto sent0 = sent_now();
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
    const auto sent = sent_now() - sent0;
    const auto framed = frames.load() - frames0;

    // Let the feed run out and the last frame come: it must count every update sent.
    const auto give_up = std::chrono::steady_clock::now() + 120s;
    // (Through the gateway the first rows of the book come on top of the changes.)
    while (sent_now() < total && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(50ms);
    std::this_thread::sleep_for(500ms);
    const auto total_sent = sent_now();
    std::printf("rate asked         %.0f msgs/s\n", rate);
    std::printf("source             %s\n",
                tunnel ? "gateway stand-in through the tunnel" : "relay simulator, WebSocket");
    std::printf("source sent        %.0f depth updates/s\n", static_cast<double>(sent) / wall);
    std::printf("frames             %.1f per second\n", static_cast<double>(framed) / wall);
    std::printf("back-end CPU       %.2f %% of one core\n",
                100.0 * (last.cpu_seconds - first.cpu_seconds) / wall);
    std::printf("back-end memory    start %ld KiB, min %ld KiB, max %ld KiB\n", first.rss_kib,
                rss_min, rss_max);
    bool accounted = false;
    if (tunnel) {
        const auto book = gateway->book();
        std::lock_guard lock(last_mutex);
        accounted = !book.bids.empty() && levels(last_frame["bids"]) == levels(book.bids) &&
                    levels(last_frame["asks"]) == levels(book.asks);
        std::printf(
            "updates accounted  %llu depth rows sent; the last frame's ladder (%llu slot "
            "writes) %s the gateway's rows\n",
            static_cast<unsigned long long>(total_sent),
            static_cast<unsigned long long>(last_count.load()),
            accounted ? "equals" : "DIFFERS FROM");
    } else {
        accounted = last_count.load() == total_sent;
        std::printf("updates accounted  last update_count %llu of %llu sent (%s)\n",
                    static_cast<unsigned long long>(last_count.load()),
                    static_cast<unsigned long long>(total_sent), accounted ? "all" : "MISSING");
    }

    backend.terminate();
    backend.wait(10s);
    reading = false;
    reader.join();
    sim->stop();
    if (gateway) gateway->stop();
    std::filesystem::remove_all(home);
    return accounted ? 0 : 1;
}
