// The view settings: view.json, the two commands the page uses, and the command line's override
// of the stale-feed quiet time.
#include "view_settings.hpp"
#include "dispatcher.hpp"
#include "gui_test_support.hpp"
#include "recording_shell.hpp"
#include "startup.hpp"

#include "quorvane/core/log.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace quorvane::gui {
namespace {

using namespace testing;
namespace fs = std::filesystem;

// The tests take the view settings in by three routes: JSON text given to parse_view_settings,
// view.json under a temporary home directory, and the two page commands sent through a Dispatcher.
// The file uses snake_case keys and the commands use camelCase ones, but both end in the same
// ViewSettings value and the same range limits. ViewCommandsTest inherits the home directory of
// ViewSettingsTest, so what a command saves can be read back with ViewSettings::load. Each test
// starts from an empty home, so the defaults apply until something is saved.
TEST(ParseViewSettings, WholeNumbersInRangeAndNothingElse) {
    const std::string good =
        R"({"order_threshold": 5000, "print_threshold": 0, "stale_after_ms": 3600000})";
    ASSERT_TRUE(parse_view_settings(good));
    EXPECT_EQ(*parse_view_settings(good), (ViewSettings{5000, 0, 3'600'000}));
    struct Case {
        const char* text;
        const char* why;
    };
    // Each expected text is a fragment of the message, matched with find. The row with the
    // repeated key also lacks the other two keys, yet its message has to mention the repetition.
    const Case bad[] = {
        {R"({"order_threshold": 1, "print_threshold": 2})", "\"stale_after_ms\" is missing"},
        {R"({"order_threshold": -1, "print_threshold": 2, "stale_after_ms": 1})",
         "Large order threshold must be a whole number from 0 to 1000000000, got -1"},
        {R"({"order_threshold": 1, "print_threshold": 2.5, "stale_after_ms": 1})",
         "Large print threshold must be a whole number"},
        {R"({"order_threshold": 1, "print_threshold": 1000000001, "stale_after_ms": 1})",
         "got 1000000001"},
        {R"({"order_threshold": 1, "print_threshold": 2, "stale_after_ms": 3600001})",
         "Stale after (ms) must be a whole number from 0 to 3600000"},
        {R"({"order_threshold": "1", "print_threshold": 2, "stale_after_ms": 1})", "got \"1\""},
        {R"({"order_threshold": 1, "order_threshold": 2})", "a key is given twice"},
        {R"({"order_threshold": 1)", "not valid JSON"},
        {"[]", "expected a JSON object"},
    };
    // The ASSERT ends the test at the first text that is wrongly accepted, because the next line
    // reads an error that would not be there.
    for (const auto& c : bad) {
        auto r = parse_view_settings(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_NE(r.error().text.find(c.why), std::string::npos) << r.error().text;
    }
}

class ViewSettingsTest : public ::testing::Test {
  protected:
    // The process id keeps test programs running at the same time out of each other's directory.
    // Tests within one process share the path, which is why SetUp also clears it.
    fs::path home = ::testing::TempDir() + "quorvane_view_" + std::to_string(::getpid());
    fs::path file = home / ".config" / "quorvane-gui" / "view.json";

    // HOME points at the empty directory and XDG_CONFIG_HOME is unset, so the configuration path
    // falls under ~/.config, where `file` expects it. An inherited XDG_CONFIG_HOME could lead the
    // tests to the user's own settings.
    void SetUp() override {
        fs::remove_all(home);
        fs::create_directories(home);
        ::setenv("HOME", home.c_str(), 1);
        ::unsetenv("XDG_CONFIG_HOME");
    }
    void TearDown() override { fs::remove_all(home); }
};

TEST_F(ViewSettingsTest, LivesBesideTheSettingsFilePrivately) {
    EXPECT_EQ(ViewSettings::load(), ViewSettings{}) << "no file: the defaults";
    EXPECT_EQ(ViewSettings{}.stale_after_ms, 5000u);
    ASSERT_TRUE((ViewSettings{100, 200, 0}.save()));
    EXPECT_EQ(file.parent_path(), SavedSettings::config_path()->parent_path());
    // The exact text pins the key order, the two-space indent and the absence of a final newline.
    EXPECT_EQ(slurp(file),
              "{\n  \"order_threshold\": 100,\n  \"print_threshold\": 200,\n"
              "  \"stale_after_ms\": 0\n}");
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The mask drops the file type bits from st_mode, leaving the permissions: read and write for
    // the owner, nothing for anyone else.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(ViewSettings::load(), (ViewSettings{100, 200, 0}));
}

TEST_F(ViewSettingsTest, MalformedFileGivesDefaultsWithOneWarningAndIsLeftAlone) {
    fs::create_directories(file.parent_path());
    // Only the first value is out of range. The other two are valid but must not be kept: load
    // gives the defaults as a whole.
    const std::string text =
        R"({"order_threshold": -5, "print_threshold": 1, "stale_after_ms": 1})";
    std::ofstream(file) << text;
    // The capture has to exist before load runs, or the warning would be missed.
    log::Capture cap;
    EXPECT_EQ(ViewSettings::load(), ViewSettings{});
    std::size_t warnings = 0;
    // The comparison adds 1 for a warning and 0 for any other level.
    for (const auto& r : cap.records()) warnings += r.level == spdlog::level::warn;
    EXPECT_EQ(warnings, 1u);
    EXPECT_TRUE(cap.any_contains("the view settings are the defaults until saved"));
    EXPECT_EQ(slurp(file), text);
}

TEST_F(ViewSettingsTest, CommandLineQuietTimeWinsForTheRunOnly) {
    ASSERT_TRUE((ViewSettings{300, 400, 7000}.save()));
    const char* argv[] = {"quorvane-gui", "--stale-after-ms", "1200"};
    auto prepared = prepare(3, argv);
    ASSERT_TRUE(std::holds_alternative<Startup>(prepared));
    // The two thresholds come from the file, while 1200 from the command line replaces the saved
    // 7000.
    EXPECT_EQ(std::get<Startup>(prepared).init.view, (ViewSettings{300, 400, 1200}));
    EXPECT_EQ(ViewSettings::load().stale_after_ms, 7000u) << "the file keeps its value";
}

class ViewCommandsTest : public ViewSettingsTest {
  protected:
    // The runtime is declared first because the shell and the state are built on its executor, and
    // the dispatcher on both of them. Members are destroyed in reverse order, so the runtime goes
    // last.
    rt::Runtime rt{2};
    std::shared_ptr<RecordingShell> shell = std::make_shared<RecordingShell>(rt.executor());
    SharedState state = std::make_shared<AppState>(rt.executor(), InitialState{});
    Dispatcher dispatcher{shell, state};

    CommandReply call(const std::string& name, const std::string& args) {
        return call_command(dispatcher, name, args);
    }
    std::string current() {
        auto r = call("get_view_settings", "{}");
        // ASSERT_TRUE cannot be used in a function that returns a value, so a failed call is
        // recorded here and the caller's comparison still runs.
        EXPECT_TRUE(r);
        return r ? r->dump() : "";
    }
};

TEST_F(ViewCommandsTest, SaveThenGetRoundTripsThroughTheFile) {
    EXPECT_EQ(current(), R"({"orderThreshold":0,"printThreshold":0,"staleAfterMs":5000})");
    auto saved = call("save_view_settings",
                      R"({"orderThreshold":2500,"printThreshold":1000000000,"staleAfterMs":0})");
    ASSERT_TRUE(saved) << saved.error().text;
    EXPECT_TRUE(saved->is_null());
    EXPECT_EQ(current(), R"({"orderThreshold":2500,"printThreshold":1000000000,"staleAfterMs":0})");
    // The file is read directly as well, since the command's answer alone would not show that the
    // values reached the disk.
    EXPECT_EQ(ViewSettings::load(), (ViewSettings{2500, 1'000'000'000, 0}));
}

TEST_F(ViewCommandsTest, BadValuesAreRefusedAndNothingIsStored) {
    struct Case {
        const char* args;
        const char* error;
    };
    // The first four rows fail while the arguments are decoded, so -1 is reported as a wrong type,
    // not as out of range. The last two are proper unsigned integers and fail the range check,
    // with the wording the file parser uses.
    const Case cases[] = {
        {R"({"orderThreshold":-1,"printThreshold":0,"staleAfterMs":0})",
         R"(invalid args for command "save_view_settings": "orderThreshold" must be an unsigned integer)"},
        {R"({"orderThreshold":1,"printThreshold":0.5,"staleAfterMs":0})",
         R"(invalid args for command "save_view_settings": "printThreshold" must be an unsigned integer)"},
        {R"({"orderThreshold":"100","printThreshold":0,"staleAfterMs":0})",
         R"(invalid args for command "save_view_settings": "orderThreshold" must be an unsigned integer)"},
        {R"({"orderThreshold":1,"printThreshold":0})",
         R"(invalid args for command "save_view_settings": missing "staleAfterMs")"},
        {R"({"orderThreshold":1000000001,"printThreshold":0,"staleAfterMs":0})",
         "Large order threshold must be a whole number from 0 to 1000000000, got 1000000001"},
        {R"({"orderThreshold":1,"printThreshold":0,"staleAfterMs":3600001})",
         "Stale after (ms) must be a whole number from 0 to 3600000, got 3600001"},
    };
    for (const auto& c : cases) {
        auto r = call("save_view_settings", c.args);
        ASSERT_FALSE(r) << c.args;
        EXPECT_EQ(r.error().text, c.error);
    }
    // SetUp left the home empty, so a file here could only come from a refused save.
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(current(), R"({"orderThreshold":0,"printThreshold":0,"staleAfterMs":5000})");
}

}  // namespace
}  // namespace quorvane::gui
