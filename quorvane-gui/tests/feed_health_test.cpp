// The stale-feed warning against the relay simulator: a stalled feed raises it after the quiet
// time and clears it when data resume; a steady feed never raises it.
#include "commands.hpp"
#include "recording_shell.hpp"
#include "session.hpp"

#include "quorvane/devkit/relay_sim.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <unistd.h>
#include <filesystem>

namespace quorvane::gui {
namespace {

using namespace testing;
using namespace std::chrono_literals;
namespace asio = boost::asio;

// Runs the simulator, the app state and the recording shell in one process, so a test can compare
// what the feed did with the events the page would have received.
class FeedHealthTest : public ::testing::Test {
  protected:
    rt::Runtime rt{2};
    std::shared_ptr<RecordingShell> shell = std::make_shared<RecordingShell>(rt.executor());
    std::unique_ptr<relay_sim::RelaySim> sim;
    SharedState state;
    std::string home = ::testing::TempDir() + "quorvane_health_" + std::to_string(::getpid());

    void SetUp() override {
        std::filesystem::create_directories(home);
        ::setenv("HOME", home.c_str(), 1);
        ::unsetenv("XDG_CONFIG_HOME");
    }
    // Starts the simulator first because the settings need its address, then connects through the
    // same command the page uses. The quiet time goes in with the initial state, before the
    // connection exists.
    void start(relay_sim::Config cfg, std::uint64_t stale_after_ms) {
        auto s = relay_sim::RelaySim::start(rt.executor(), cfg);
        ASSERT_TRUE(s) << s.error().text;
        sim = std::move(*s);
        InitialState init;
        init.settings = AppSettings{sim->ws_url(), std::nullopt, "ws", "", "", ""};
        init.view.stale_after_ms = stale_after_ms;
        state = std::make_shared<AppState>(rt.executor(), init);
        auto connected = quorvane::testing::run_on(rt, commands::connect(shell, state, "ABAT", 10));
        ASSERT_TRUE(connected) << connected.error().text;
    }
    void TearDown() override {
        // The session is disconnected while the simulator still runs, and the wait on the future
        // ensures that it is done before the simulator stops. The state is null if the simulator
        // never started.
        if (state) asio::co_spawn(rt.executor(), disconnect_inner(state), asio::use_future).get();
        if (sim) sim->stop();
        std::filesystem::remove_all(home);
    }
};

TEST_F(FeedHealthTest, StalledFeedWarnsAfterTheQuietTimeAndClearsWhenDataResume) {
    relay_sim::Config cfg;
    cfg.rate = 100;
    cfg.stall_after = 60;
    cfg.stall_for_ms = 6500;
    start(cfg, 5000);  // the default quiet time

    ASSERT_TRUE(eventually([&] { return !shell->events("feed-health").empty(); }, 15s));
    const auto raised = shell->events("feed-health").front();
    EXPECT_EQ(raised.payload["stale"], true);
    const auto quiet = raised.payload["quiet_ms"].get<std::int64_t>();
    EXPECT_GE(quiet, 5000);
    EXPECT_LE(quiet, 5500);
    // Seen from outside as well: the last frame the page drew came about five seconds earlier.
    const auto frames = shell->events("depth-update");
    ASSERT_FALSE(frames.empty());
    std::chrono::steady_clock::time_point last_frame{};
    for (const auto& f : frames) {
        if (f.at < raised.at) last_frame = f.at;
    }
    const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(raised.at - last_frame);
    EXPECT_GE(gap.count(), 4500);
    EXPECT_LE(gap.count(), 5600);
    // A page that loads now learns of the warning from the state.
    auto st = quorvane::testing::run_on(rt, commands::get_state(state));
    ASSERT_TRUE(st);
    EXPECT_EQ((*st)["feed_health"]["stale"], true) << "the stall lasts well past this";
    EXPECT_GE((*st)["feed_health"]["quiet_ms"].get<std::int64_t>(), 5000);

    ASSERT_TRUE(eventually([&] { return shell->events("feed-health").size() >= 2; }, 10s));
    const auto cleared = shell->events("feed-health")[1];
    EXPECT_EQ(cleared.payload["stale"], false);
    EXPECT_GE(cleared.payload["quiet_ms"].get<std::int64_t>(), 6000) << "the whole quiet spell";
    ASSERT_TRUE(eventually([&] { return shell->events("depth-update").size() > frames.size(); }));
    EXPECT_EQ(shell->events("feed-health").size(), 2u) << "events on changes only";
}

TEST_F(FeedHealthTest, SteadyFeedNeverWarns) {
    relay_sim::Config cfg;
    cfg.rate = 50;  // a record every 20 ms against a quiet time of 500 ms
    start(cfg, 500);
    // Waiting for frames instead of sleeping proves that data flowed. Twenty-five intervals of 20
    // ms add up to 500 ms, the length of the quiet time.
    ASSERT_TRUE(eventually([&] { return shell->events("depth-update").size() >= 25; }, 10s));
    EXPECT_TRUE(shell->events("feed-health").empty()) << shell->texts().back();
}

}  // namespace
}  // namespace quorvane::gui
