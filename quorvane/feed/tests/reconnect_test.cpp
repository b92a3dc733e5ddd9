// The reconnect loop every relay feed runs: what ends it, what it logs, when it waits.
#include "quorvane/feed/reconnect.hpp"
#include "quorvane/core/log.hpp"
#include "quorvane/devkit/test_support.hpp"

#include <atomic>
#include <deque>

namespace quorvane::feed {
namespace {

using namespace quorvane::testing;
constexpr auto kInfo = spdlog::level::info;

spdlog::logger& test_log() {
    static spdlog::logger& l = log::target("quorvane::reconnect_test");
    return l;
}

const ReconnectPolicy kPolicy{&test_log(), std::chrono::milliseconds(30),
                              "stopped before connect for {}", "reconnecting {}", "ended {}: {}"};

class ReconnectLoop : public ::testing::Test {
  protected:
    rt::Runtime rt{1};
    log::Capture cap;

    // Runs the loop with attempts that end as `ends` says, in turn (the last one repeats), and
    // `between` called after each attempt; returns the number of attempts made.
    int run(
        rt::StopSignal stop, std::deque<Attempt> ends,
        std::function<void(int)> between = [](int) {}, LinkReport* link = nullptr) {
        auto attempts = std::make_shared<int>(0);
        run_on(rt,
               [](rt::StopSignal stop, std::deque<Attempt> ends, std::function<void(int)> between,
                  std::shared_ptr<int> attempts, LinkReport* link) -> asio::awaitable<void> {
                   co_await reconnect_loop(
                       stop, "AAPL", kPolicy,
                       [&]() -> asio::awaitable<Attempt> {
                           const Attempt end = ends.front();
                           if (ends.size() > 1) ends.pop_front();
                           between(++*attempts);
                           co_return end;
                       },
                       link);
               }(std::move(stop), std::move(ends), std::move(between), attempts, link));
        return *attempts;
    }
    std::size_t lines(std::string_view text) const {
        return cap.count(kInfo, "quorvane::reconnect_test", text);
    }
};

TEST_F(ReconnectLoop, AttemptsUntilOneAsksToStopLoggingOnlyTheLoudReconnects) {
    auto [tx, stop] = rt::stop_signal(rt.executor());
    const int attempts = run(stop, {AttemptEnd::Reconnect, AttemptEnd::ReconnectQuiet,
                                    AttemptEnd::Reconnect, AttemptEnd::Stop});
    EXPECT_EQ(attempts, 4);
    EXPECT_EQ(lines("reconnecting AAPL"), 2u);
    EXPECT_EQ(lines("stopped before connect for AAPL"), 0u);
}

TEST_F(ReconnectLoop, AStopBeforeAnAttemptEndsItWithItsLine) {
    struct Case {
        const char* name;
        bool sender_gone;  // instead of the value true: one rule for both
    };
    for (const Case c : {Case{"stop requested", false}, Case{"sender gone", true}}) {
        log::Capture here;
        auto made = rt::stop_signal(rt.executor());
        if (c.sender_gone) {
            made.first.close();
        } else {
            made.first.send(true);
        }
        EXPECT_EQ(run(made.second, {AttemptEnd::Reconnect}), 0) << c.name;
        EXPECT_EQ(here.count(kInfo, "quorvane::reconnect_test", "stopped before connect for AAPL"),
                  1u)
            << c.name;
    }
}

TEST_F(ReconnectLoop, AnyChangeOfTheSignalDuringTheWaitEndsTheLoop) {
    // Even a change to false: the wait ends on any change, as both relay clients always did.
    auto made = rt::stop_signal(rt.executor());
    auto tx = std::make_shared<rt::StopSender>(std::move(made.first));
    const int attempts = run(made.second, {AttemptEnd::Reconnect}, [tx](int) { tx->send(false); });
    EXPECT_EQ(attempts, 1);
    EXPECT_EQ(lines("reconnecting AAPL"), 1u);
}

// What the link shows across attempts: connecting before each, retrying after each loss with its
// cause (or a plain "connection lost") and the delay; a stop says nothing more.
TEST_F(ReconnectLoop, EachAttemptAndLossIsReportedOnTheLink) {
    auto [tx, stop] = rt::stop_signal(rt.executor());
    LinkReport link;
    std::vector<LinkState> seen;
    link.open([&seen](const LinkState& s) { seen.push_back(s); });
    run(
        stop,
        {Attempt(AttemptEnd::Reconnect, "connect: Connection refused"),
         Attempt(AttemptEnd::ReconnectQuiet), Attempt(AttemptEnd::Stop)},
        [](int) {}, &link);
    using K = LinkState::Kind;
    const std::optional<std::chrono::milliseconds> delay = std::chrono::milliseconds(30);
    EXPECT_EQ(seen, (std::vector<LinkState>{{K::Connecting, "", std::nullopt},
                                            {K::Retrying, "connect: Connection refused", delay},
                                            {K::Connecting, "", std::nullopt},
                                            {K::Retrying, "connection lost", delay},
                                            {K::Connecting, "", std::nullopt}}));
}

// The session hears of its link only once it has announced itself, and not after it stopped.
TEST(LinkReportTest, OpenPassesTheLatestThenChangesAndCloseEndsIt) {
    LinkReport link;
    using K = LinkState::Kind;
    link.report(K::Connecting);
    link.report(K::Live);
    std::vector<K> seen;
    link.open([&seen](const LinkState& s) { seen.push_back(s.kind); });
    link.report(K::Live);  // a repeat
    link.report(LinkState{K::Retrying, "read: reset", std::chrono::milliseconds(3000)});
    link.close();
    link.report(K::Connecting);
    EXPECT_EQ(seen, (std::vector<K>{K::Live, K::Retrying}));
    EXPECT_EQ(link.last()->kind, K::Retrying) << "nothing after the close is taken";
}

}  // namespace
}  // namespace quorvane::feed
