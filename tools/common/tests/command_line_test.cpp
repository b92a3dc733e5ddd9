// What the programs' command lines promise in --help, held against what the programs do: the exit
// status of a command line they do not understand, and the relay simulator's --self-signed DIR.
#include "quorvane/devkit/test_support.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace quorvane {
namespace {

namespace fs = std::filesystem;

int exit_status(const testing::CommandRun& run) {
    return WIFEXITED(run.status) ? WEXITSTATUS(run.status) : -1;
}

TEST(CommandLines, HelpSaysHowEachProgramEnds) {
    struct Case {
        const char* program;
        const char* help;
        // What the text must say beyond "Exit status:".
        std::vector<std::string> says;
    };
    const Case cases[] = {
        {QUORVANE_GUI_PATH, "--help", {"  1  the window cannot be opened", "defaults are used"}},
        {QUORVANE_HEADLESS_PATH, "--help", {"  1  it cannot start", "defaults are used"}},
        {QUORVANE_TAP_PATH, "--help", {"  1        it has failed", "  100-127  the command line"}},
        {QUORVANE_RELAY_SIM_PATH,
         "--help",
         {"  1        it cannot start", "  100-127  the command line"}},
        {QUORVANE_GATEWAY_SIM_PATH,
         "--help",
         {"  1        it cannot start", "  100-127  the command line"}},
    };
    for (const auto& c : cases) {
        const auto run =
            testing::run_command(std::string(c.program) + " " + c.help + " 2>/dev/null");
        EXPECT_EQ(exit_status(run), 0) << c.program;
        EXPECT_NE(run.out.find("\nExit status:\n  0  "), std::string::npos) << c.program;
        for (const auto& piece : c.says)
            EXPECT_NE(run.out.find(piece), std::string::npos) << c.program << ": " << piece;
    }
}

// The help of the headless shell is its own; the desktop program's keeps its texts.
TEST(CommandLines, TheHeadlessShellDescribesItself) {
    const auto headless =
        testing::run_command(std::string(QUORVANE_HEADLESS_PATH) + " --help 2>/dev/null");
    EXPECT_EQ(headless.out.rfind("quorvane-headless: ", 0), 0u) << headless.out;
    EXPECT_NE(headless.out.find("Usage: quorvane-headless [OPTIONS]"), std::string::npos);
    EXPECT_NE(headless.out.find("standard input"), std::string::npos);
    const auto gui = testing::run_command(std::string(QUORVANE_GUI_PATH) + " --help 2>/dev/null");
    EXPECT_EQ(gui.out.rfind("Level II market depth viewer\nUsage: quorvane [OPTIONS]", 0), 0u)
        << gui.out;
    EXPECT_EQ(gui.out.find("standard input"), std::string::npos);
}

// The codes --help documents for a command line that is not understood, per kind of mistake.
TEST(CommandLines, AMisunderstoodCommandLineEndsWithItsDocumentedStatus) {
    struct Case {
        const char* program;
        const char* args;
        int status;
    };
    const Case cases[] = {
        {QUORVANE_RELAY_SIM_PATH, "--no-such-option", 109},
        {QUORVANE_RELAY_SIM_PATH, "--ws-port not-a-number", 104},
        {QUORVANE_GATEWAY_SIM_PATH, "--no-such-option", 109},
        {QUORVANE_GATEWAY_SIM_PATH, "--server-version 5", 105},
        {QUORVANE_TAP_PATH, "", 106},
        {QUORVANE_TAP_PATH, "ibkr 127.0.0.1:1", 106},
        {QUORVANE_TAP_PATH, "decode --no-such-option", 109},
    };
    for (const auto& c : cases) {
        const auto run = testing::run_command(std::string(c.program) + " " + c.args +
                                              " >/dev/null 2>&1 </dev/null");
        const int status = exit_status(run);
        EXPECT_EQ(status, c.status) << c.program << " " << c.args;
        EXPECT_TRUE(status >= 100 && status <= 127) << c.program << " " << c.args;
    }
}

TEST(CommandLines, SelfSignedMakesItsFolderOrSaysWhyNot) {
    const fs::path base =
        fs::temp_directory_path() / ("quorvane-self-signed-" + std::to_string(::getpid()));
    fs::remove_all(base);
    fs::create_directories(base);
    const fs::path made = base / "not" / "there" / "yet";
    // It serves until the signal, then ends as after any run.
    const auto run = testing::run_command(
        "timeout --preserve-status -s TERM 3 " + std::string(QUORVANE_RELAY_SIM_PATH) +
        " --ws-port 0 --self-signed " + made.string() + " 2>/dev/null");
    EXPECT_EQ(exit_status(run), 0);
    EXPECT_EQ(run.out.rfind("wss://127.0.0.1:", 0), 0u) << run.out;
    for (const char* file : {"ca.pem", "server.pem", "server.key"})
        EXPECT_TRUE(fs::is_regular_file(made / file)) << file;
    struct stat st {};
    ASSERT_EQ(::stat(made.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // Under a file there is no folder to make: it ends at once, and says so.
    const fs::path file = base / "a-file";
    { std::ofstream(file) << "x"; }
    const auto refused =
        testing::run_command(std::string(QUORVANE_RELAY_SIM_PATH) + " --ws-port 0 --self-signed " +
                             (file / "pki").string() + " 2>&1");
    EXPECT_EQ(exit_status(refused), 1);
    EXPECT_NE(refused.out.find("--self-signed: cannot create"), std::string::npos) << refused.out;
    fs::remove_all(base);
}

}  // namespace
}  // namespace quorvane
