// Every program answers --version: the desktop program with its command line's text, every other
// one with the build's version.
#include "quorvane/devkit/test_support.hpp"
#include "quorvane/version.hpp"

#include <gtest/gtest.h>

namespace quorvane {
namespace {

TEST(ProgramVersions, EachProgramAnswersWithItsText) {
    struct Case {
        const char* program;
        std::string_view text;
    };
    const Case cases[] = {
        {QUORVANE_GUI_PATH, "0.9.74 (56a9513a)"},
        {QUORVANE_HEADLESS_PATH, version::BUILD},
        {QUORVANE_TAP_PATH, version::BUILD},
        {QUORVANE_RELAY_SIM_PATH, version::BUILD},
        {QUORVANE_GATEWAY_SIM_PATH, version::BUILD},
    };
    EXPECT_EQ(version::BUILD, "0.9.80 (56a9513a)");
    for (const auto& c : cases) {
        const auto run = testing::run_command(std::string(c.program) + " --version 2>/dev/null");
        EXPECT_EQ(run.status, 0) << c.program;
        EXPECT_EQ(run.out, std::string(c.text) + "\n") << c.program;
    }
}

}  // namespace
}  // namespace quorvane
