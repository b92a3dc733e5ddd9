/*
 * Checks what a logged line looks like when it reaches its output. One test reads the real stderr;
 * the others create a log::Capture before logging and compare level, target and text in the
 * records it holds. The storm test also runs against the real clock, because its summary line
 * turns up only after a wait.
 */
#include "quorvane/core/log.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <regex>
#include <thread>

namespace quorvane {
namespace {

TEST(Log, LineFormatWithoutColour) {
    ::setenv("NO_COLOR", "1", 1);
    log::init(log::Output::Stderr);
    testing::internal::CaptureStderr();
    log::target("quorvane::log_test").warn("L2 seq gap: {} messages missed", 2);
    log::target("quorvane::log_test").debug("not shown at the default level");
    const std::string out = testing::internal::GetCapturedStderr();
    ::unsetenv("NO_COLOR");
    const std::regex line(
        R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  WARN quorvane::log_test: L2 seq gap: 2 messages missed\n)");
    // regex_match has to cover the whole output, so the debug line would fail this too if it were
    // written.
    EXPECT_TRUE(std::regex_match(out, line)) << out;
}

TEST(Log, CaptureSeesEveryLevelWithTarget) {
    log::Capture cap;
    log::target("quorvane::a").debug("one {}", 1);
    log::target("quorvane::b").info("two");
    EXPECT_TRUE(cap.contains(spdlog::level::debug, "quorvane::a", "one 1"));
    EXPECT_TRUE(cap.contains(spdlog::level::info, "quorvane::b", "two"));
    EXPECT_FALSE(cap.contains(spdlog::level::info, "quorvane::a", "one 1"));
    EXPECT_EQ(cap.records().size(), 2u);
}

// A peer's text cannot steer the terminal or bury the log.
TEST(Log, ControlCharactersInAnyLineAreEscaped) {
    log::Capture cap;
    log::target("quorvane::log_test").warn("gateway says {}", "\x1b]0;owned\x07\x1b[2Jdone");
    EXPECT_TRUE(cap.contains(spdlog::level::warn, "quorvane::log_test",
                             "gateway says \\x1b]0;owned\\x07\\x1b[2Jdone"))
        << cap.records().back().text;
    // The 8-bit CSI, in its UTF-8 form and as a stray byte.
    log::target("quorvane::log_test").warn("and {}", "\xc2\x9b" "2J \x9b" "2J");
    // The doubled backslashes make these plain text, so 2J can follow directly. In the input the
    // literal is split, since a hex escape would swallow the 2 as another digit.
    EXPECT_TRUE(cap.contains(spdlog::level::warn, "quorvane::log_test", "and \\xc2\\x9b2J \\x9b2J"))
        << cap.records().back().text;
}

TEST(Log, AStormOfAlikeLinesIsSummarisedOnceASecond) {
    log::Capture cap;
    auto& l = log::target("quorvane::storm");
    // Alike: only the numbers differ. Another line in between is not held back with them.
    for (int i = 0; i < 1000; ++i) {
        l.warn("Depth error for AAPL: error 317: reset {}", i);
        if (i == 500) l.warn("something else");
    }
    const auto shown = [&] {
        std::size_t n = 0;
        for (const auto& r : cap.records()) n += r.text.starts_with("Depth error for AAPL");
        return n;
    };
    EXPECT_EQ(shown(), 10u);
    EXPECT_TRUE(cap.contains(spdlog::level::warn, "quorvane::storm", "something else"));
    const std::string summary =
        "Depth error for AAPL: error 317: reset 10 \u2026 and 989 more like it";
    // Nothing more is logged here, so the summary must come by itself; the deadline turns a
    // missing one into a failure instead of a hang.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!cap.contains(spdlog::level::warn, "quorvane::storm", summary) &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(cap.contains(spdlog::level::warn, "quorvane::storm", summary));
    // Debug lines, asked for, are never held back.
    for (int i = 0; i < 50; ++i) l.debug("row {}", i);
    std::size_t debug = 0;
    for (const auto& r : cap.records()) debug += r.level == spdlog::level::debug;
    EXPECT_EQ(debug, 50u);
}

}  // namespace
}  // namespace quorvane
