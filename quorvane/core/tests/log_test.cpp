/*
 * Checks the two ways log output is observed: the exact text one warning leaves on stderr, and the
 * records an in-memory capture keeps with their level, target and message.
 */
#include "quorvane/core/log.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>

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
    // regex_match has to cover the whole output, so a debug line slipping through would fail this
    // too.
    EXPECT_TRUE(std::regex_match(out, line)) << out;
}

TEST(Log, CaptureSeesEveryLevelWithTarget) {
    log::Capture cap;
    log::target("quorvane::a").debug("one {}", 1);
    log::target("quorvane::b").info("two");
    EXPECT_TRUE(cap.contains(spdlog::level::debug, "quorvane::a", "one 1"));
    EXPECT_TRUE(cap.contains(spdlog::level::info, "quorvane::b", "two"));
    // That record exists at debug, so a miss at info shows the level takes part in the match.
    EXPECT_FALSE(cap.contains(spdlog::level::info, "quorvane::a", "one 1"));
    EXPECT_EQ(cap.records().size(), 2u);
}

}  // namespace
}  // namespace quorvane
