// The viewer's book over a lossy link, held frame by frame against the relay's own: the relay
// simulator serves QUIC through a forwarder that drops a share of the UDP packets both ways (a
// lossy network, made here without root), the back end runs a session against it as the window
// would, and every "depth-update" it sends the page is checked.
//   loss_soak [--loss SHARE] [--rate MSGS_PER_S] [--seconds S] [--after S] [--seed N]
// For each frame: is its ladder one the relay's book had in the last half second (a frame trails
// the wire by up to a tick, so "right" means right as of a moment just before), and is it marked
// as possibly stale? Figures: the longest spell of frames shown wrong and unmarked (goal: 1 s at
// most), and how soon after the loss ends the frames are right, unmarked, for good (goal: 6 s).
#include "app_state.hpp"
#include "session.hpp"
#include "shell.hpp"
#include "tasks.hpp"

#include "quorvane/core/log.hpp"
#include "quorvane/devkit/lossy_udp.hpp"
#include "quorvane/devkit/relay_sim.hpp"
#include "quorvane/devkit/test_pki.hpp"

#include <CLI/CLI.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

namespace quorvane::gui {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::uint64_t kDepth = 50;  // deeper than the relay's 20 rows: every row is in the frame

// A ladder as text, exchanges sorted: two books with the same rows give the same text, whatever
// order their rows were written in.
std::string ladder_text(const std::vector<std::pair<std::int64_t, std::int64_t>>& levels,
                        std::vector<std::vector<std::pair<std::string, std::int64_t>>> exchanges) {
    std::string out;
    for (std::size_t i = 0; i < levels.size(); ++i) {
        out += std::to_string(levels[i].first) + "x" + std::to_string(levels[i].second) + "[";
        std::sort(exchanges[i].begin(), exchanges[i].end());
        for (const auto& [name, size] : exchanges[i])
            out += name + ":" + std::to_string(size) + ",";
        out += "]";
    }
    return out;
}

std::string side_text(const std::vector<AggregatedLevel>& side) {
    std::vector<std::pair<std::int64_t, std::int64_t>> levels;
    std::vector<std::vector<std::pair<std::string, std::int64_t>>> exchanges;
    for (const auto& l : side) {
        levels.emplace_back(price_key(l.price), l.total_size);
        exchanges.push_back(l.exchanges);
    }
    return ladder_text(levels, std::move(exchanges));
}

std::string side_text(const nlohmann::json& side) {
    std::vector<std::pair<std::int64_t, std::int64_t>> levels;
    std::vector<std::vector<std::pair<std::string, std::int64_t>>> exchanges;
    for (const auto& l : side) {
        levels.emplace_back(price_key(l["price"].get<double>()),
                            l["total_size"].get<std::int64_t>());
        auto& ex = exchanges.emplace_back();
        for (const auto& e : l["exchanges"])
            ex.emplace_back(e[0].get<std::string>(), e[1].get<std::int64_t>());
    }
    return ladder_text(levels, std::move(exchanges));
}

// The relay's book after every envelope it sent, as ladder texts, for the last two seconds.
class RelayHistory {
  public:
    void sent(const L2Envelope& env) {
        std::lock_guard lock(mutex_);
        if (const auto* d = std::get_if<msg::Depth>(&env.message)) {
            apply_update(book_, DepthUpdate{d->position, book_side_from_text(d->side),
                                            depth_operation_from_code(d->operation), d->price,
                                            d->size, d->exchange});
        } else if (const auto* s = std::get_if<msg::Snapshot>(&env.message)) {
            apply_update(book_, DepthUpdate::clear());
            for (const auto* rows : {&s->bids, &s->asks}) {
                for (const auto& r : *rows)
                    apply_update(book_,
                                 DepthUpdate{r.position, book_side_from_text(r.side),
                                             DepthOperation::Insert, r.price, r.size, r.exchange});
            }
        } else {
            return;
        }
        const auto ladder = ladder_of(book_, kDepth);
        const auto now = Clock::now();
        history_.push_back({now, side_text(ladder.bids) + "|" + side_text(ladder.asks)});
        while (!history_.empty() && now - history_.front().at > std::chrono::seconds(2))
            history_.pop_front();
    }
    // Whether the relay's book was this ladder at some moment within `window` before now.
    bool had(const std::string& ladder, Clock::duration window) const {
        std::lock_guard lock(mutex_);
        const auto since = Clock::now() - window;
        for (auto it = history_.rbegin(); it != history_.rend(); ++it) {
            if (it->text == ladder) return true;
            if (it->at < since) break;
        }
        return false;
    }

  private:
    struct Moment {
        Clock::time_point at;
        std::string text;
    };
    mutable std::mutex mutex_;
    L2Book book_{"AAPL"};
    std::deque<Moment> history_;
};

// What the frames showed.
struct Tally {
    std::uint64_t frames = 0;
    std::uint64_t marked = 0;
    std::uint64_t wrong = 0;
    std::uint64_t wrong_unmarked = 0;
    Clock::duration longest_unmarked_wrong{};
    std::optional<Clock::time_point> spell_began;  // of wrong, unmarked frames
    std::optional<Clock::time_point> good_since;   // right and unmarked from here on
};

class SoakShell : public Shell {
  public:
    SoakShell(rt::Executor ex, const RelayHistory& relay, Clock::duration window)
        : ex_(std::move(ex)), relay_(relay), window_(window) {}

    void emit_text(std::string_view event, std::string payload) override {
        if (event != "depth-update") return;
        const auto frame = nlohmann::json::parse(payload);
        const bool right =
            relay_.had(side_text(frame["bids"]) + "|" + side_text(frame["asks"]), window_);
        const bool marked = !frame["book_health"].is_null();
        const auto now = Clock::now();
        std::lock_guard lock(mutex_);
        ++t_.frames;
        t_.marked += marked;
        t_.wrong += !right;
        if (!right && !marked) {
            ++t_.wrong_unmarked;
            if (!t_.spell_began) t_.spell_began = now;
            t_.longest_unmarked_wrong = std::max(t_.longest_unmarked_wrong, now - *t_.spell_began);
        } else {
            if (t_.spell_began)
                t_.longest_unmarked_wrong =
                    std::max(t_.longest_unmarked_wrong, now - *t_.spell_began);
            t_.spell_began.reset();
        }
        if (right && !marked) {
            if (!t_.good_since) t_.good_since = now;
        } else {
            t_.good_since.reset();
        }
    }
    std::shared_ptr<Window> window(std::string_view) override { return nullptr; }
    rt::Executor executor() override { return ex_; }
    Tally tally() const {
        std::lock_guard lock(mutex_);
        return t_;
    }

  private:
    rt::Executor ex_;
    const RelayHistory& relay_;
    Clock::duration window_;
    mutable std::mutex mutex_;
    Tally t_;
};

template <class T>
T run(rt::Runtime& rt, boost::asio::awaitable<T> body) {
    return boost::asio::co_spawn(boost::asio::make_strand(rt.executor()), std::move(body),
                                 boost::asio::use_future)
        .get();
}

double ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

}  // namespace
}  // namespace quorvane::gui

int main(int argc, char** argv) {
    using namespace quorvane;
    using namespace quorvane::gui;
    double loss = 0.01;
    double rate = 1000;
    double seconds = 60;
    double after = 10;
    std::uint64_t seed = 1;
    CLI::App app("The viewer's book over a lossy link, frame by frame against the relay's.");
    app.add_option("--loss", loss, "share of UDP packets lost, both ways (0 to 1)")
        ->check(CLI::Range(0.0, 1.0));
    app.add_option("--rate", rate, "relay messages per second");
    app.add_option("--seconds", seconds, "how long the loss lasts");
    app.add_option("--after", after, "how long the run goes on without loss");
    app.add_option("--seed", seed, "seed of the market and of the losses");
    CLI11_PARSE(app, argc, argv);

    log::init(log::Output::Stderr);
    log::set_level("error");
    // A home of its own: nothing of the user's settings is read or written, and the QUIC client
    // trusts the throw-away CA of this run only.
    const auto home = std::filesystem::temp_directory_path() /
                      ("quorvane_loss_soak_" + std::to_string(::getpid()));
    std::filesystem::create_directories(home);
    ::setenv("HOME", home.c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");
    const auto pki = devkit::make_test_pki();
    if (!pki) {
        std::fprintf(stderr, "loss_soak: %s\n", pki.error().text.c_str());
        return 1;
    }
    std::ofstream(home / "ca.pem") << pki->ca_cert_pem;
    ::setenv("SSL_CERT_FILE", (home / "ca.pem").c_str(), 1);

    rt::Runtime runtime(4);
    RelayHistory relay;
    relay_sim::Config cfg;
    cfg.seed = seed;
    cfg.rate = rate;
    cfg.tls_cert_pem = pki->server_cert_pem;
    cfg.tls_key_pem = pki->server_key_pem;
    cfg.quic_port = 0;
    cfg.observe = [&relay](std::uint64_t, const L2Envelope& env) { relay.sent(env); };
    auto sim = relay_sim::RelaySim::start(runtime.executor(), cfg);
    if (!sim) {
        std::fprintf(stderr, "loss_soak: %s\n", sim.error().text.c_str());
        return 1;
    }
    auto lossy = devkit::LossyUdp::start(runtime.executor(), (*sim)->quic_port(), seed);
    if (!lossy) {
        std::fprintf(stderr, "loss_soak: %s\n", lossy.error().text.c_str());
        return 1;
    }
    (*lossy)->set_loss(loss);

    auto shell =
        std::make_shared<SoakShell>(runtime.executor(), relay, std::chrono::milliseconds(500));
    InitialState init;
    init.settings.protocol = "quic";
    init.settings.quic_url = "quic://127.0.0.1:" + std::to_string((*lossy)->port());
    init.depth = kDepth;
    auto state = std::make_shared<AppState>(runtime.executor(), init);
    auto connected = run(runtime, connect_inner(shell, state, "AAPL"));
    if (!connected) {
        std::fprintf(stderr, "loss_soak: %s\n", connected.error().text.c_str());
        return 1;
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const Tally lossy_part = shell->tally();
    (*lossy)->set_loss(0);
    const auto loss_ended = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(after));
    const Tally all = shell->tally();
    run(runtime, disconnect_inner(state));
    (*lossy)->stop();
    const auto& stats = (*sim)->stats();
    const std::uint64_t resyncs = stats.resubscribes;
    const std::uint64_t connections = stats.connections;
    (*sim)->stop();
    std::filesystem::remove_all(home);

    std::printf("loss %.1f %% both ways, %.0f msgs/s, %.0f s, then %.0f s without loss\n",
                loss * 100, rate, seconds, after);
    std::printf("  packets: %llu forwarded, %llu dropped\n",
                static_cast<unsigned long long>((*lossy)->forwarded()),
                static_cast<unsigned long long>((*lossy)->dropped()));
    std::printf(
        "  frames during the loss: %llu, of them %llu differing from the relay's (%.1f %%), "
        "%llu marked\n",
        static_cast<unsigned long long>(lossy_part.frames),
        static_cast<unsigned long long>(lossy_part.wrong),
        lossy_part.frames ? 100.0 * lossy_part.wrong / lossy_part.frames : 0.0,
        static_cast<unsigned long long>(lossy_part.marked));
    std::printf(
        "  frames differing and unmarked: %llu; longest spell %.0f ms (goal: 1000 ms at most)\n",
        static_cast<unsigned long long>(all.wrong_unmarked), ms(all.longest_unmarked_wrong));
    std::printf("  resyncs asked: %llu, connections: %llu\n",
                static_cast<unsigned long long>(resyncs),
                static_cast<unsigned long long>(connections));
    if (all.good_since) {
        const double back = std::max(0.0, ms(*all.good_since - loss_ended));
        std::printf(
            "  after the loss ended: right and unmarked for good after %.0f ms (goal: 6000 ms "
            "at most)\n",
            back);
    } else {
        std::printf("  after the loss ended: the frames were never right and unmarked for good\n");
    }
    const bool met = ms(all.longest_unmarked_wrong) <= 1000 && all.good_since &&
                     ms(*all.good_since - loss_ended) <= 6000;
    return met ? 0 : 2;
}
