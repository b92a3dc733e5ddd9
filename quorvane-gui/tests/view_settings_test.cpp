// The view settings: view.json, the two commands the page uses, and the command line's override
// of the stale-feed quiet time.
#include "view_settings.hpp"
#include "commands.hpp"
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

// The three numbers the page edits; the rest as a fresh file has them.
ViewSettings view(std::uint64_t order, std::uint64_t print, std::uint64_t stale_ms) {
    // Starting from the struct's own defaults matters because the tests compare whole settings
    // with ==. A field that a load or save disturbs by accident then fails the comparison,
    // although only three numbers were named.
    ViewSettings v;
    v.order_threshold = order;
    v.print_threshold = print;
    v.stale_after_ms = stale_ms;
    return v;
}

// Adds one for each record whose level is exactly warn, so an error or info line does not count.
// The capture has to exist before the load being watched, which is why the tests write their file
// first and make the capture after it.
std::size_t warnings(const log::Capture& cap) {
    std::size_t n = 0;
    for (const auto& r : cap.records()) n += r.level == spdlog::level::warn;
    return n;
}

TEST(ParseViewSettings, WholeNumbersInRangeAndNothingElse) {
    // Two of the values sit on the edges of their ranges: 0 is the lowest threshold and 3600000
    // the longest quiet time accepted. Both ends are therefore inclusive, and 3600001 in the table
    // below is the first value past the upper one.
    const std::string good =
        R"({"order_threshold": 5000, "print_threshold": 0, "stale_after_ms": 3600000})";
    ASSERT_TRUE(parse_view_settings(good));
    EXPECT_EQ(*parse_view_settings(good), (view(5000, 0, 3'600'000)));
    struct Case {
        const char* text;
        const char* why;
    };
    // Each row is matched on a piece of the message, not all of it. The row with the repeated key
    // also lacks the other two keys, so it pins the order of the checks as well: the repetition is
    // reported ahead of anything missing. A string is echoed with its quotes, which tells "1" from
    // 1.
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
    for (const auto& c : bad) {
        auto r = parse_view_settings(c.text);
        // Stops the test at the first text that is accepted, since the next line reads the error
        // and there is one only after a refusal.
        ASSERT_FALSE(r) << c.text;
        EXPECT_NE(r.error().text.find(c.why), std::string::npos) << r.error().text;
    }
}

// Gives each test an empty home directory and points HOME at it, so load() and save() work on a
// scratch file and never on the settings of whoever runs the tests.
class ViewSettingsTest : public ::testing::Test {
  protected:
    // The process id keeps test programs that run at the same time apart. Tests within one process
    // share the path, so they depend on SetUp and TearDown to empty it between them.
    fs::path home = ::testing::TempDir() + "quorvane_view_" + std::to_string(::getpid());
    // Spelled out here instead of being asked of the code under test, so a change of location is
    // noticed. The directories below home are not made by SetUp: save() makes them itself, while a
    // test that writes the file directly has to create them first.
    fs::path file = home / ".config" / "quorvane-gui" / "view.json";

    void SetUp() override {
        // Clears whatever an interrupted run with the same process id may have left. Removing a
        // path that does not exist is not an error, so the first run needs no special case.
        fs::remove_all(home);
        fs::create_directories(home);
        ::setenv("HOME", home.c_str(), 1);
        ::unsetenv("XDG_CONFIG_HOME");
    }
    // GoogleTest calls this even after a failed ASSERT has cut the test body short, so the scratch
    // directory goes either way.
    void TearDown() override { fs::remove_all(home); }
};

TEST_F(ViewSettingsTest, LivesBesideTheSettingsFilePrivately) {
    EXPECT_EQ(ViewSettings::load(), ViewSettings{}) << "no file: the defaults";
    // The line above compares defaults with defaults and would pass whatever they were. This one
    // pins the actual number, 5000 ms.
    EXPECT_EQ(ViewSettings{}.stale_after_ms, 5000u);
    // A quiet time of 0 is a value in its own right: it is written and read back as 0, not
    // replaced by the default of 5000.
    ASSERT_TRUE((view(100, 200, 0).save()));
    EXPECT_EQ(file.parent_path(), SavedSettings::config_path()->parent_path());
    // The whole text is compared, so the order of the keys, the two-space indent and the lack of a
    // final newline all count. A key added to the settings has to be added here too, with its
    // default.
    EXPECT_EQ(slurp(file),
              "{\n  \"order_threshold\": 100,\n  \"print_threshold\": 200,\n"
              "  \"stale_after_ms\": 0,\n  \"start_on_top\": false,\n  \"window\": null,\n"
              "  \"heatmap_visible\": false,\n  \"heatmap_minutes\": 5,\n  \"sound_volume\": 0,\n"
              "  \"alerts\": {},\n  \"time_zone\": \"America/New_York\"\n}");
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also carries. What remains must be exactly
    // read and write for the owner, with nothing for group or others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(ViewSettings::load(), (view(100, 200, 0)));
}

TEST_F(ViewSettingsTest, MalformedFileGivesDefaultsWithOneWarningAndIsKeptAside) {
    fs::create_directories(file.parent_path());
    // This is well-formed JSON with a single value out of range. A bad value among the first three
    // keys costs the whole file, even though the other two are fine; the later keys fall back one
    // at a time.
    const std::string text =
        R"({"order_threshold": -5, "print_threshold": 1, "stale_after_ms": 1})";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before load() opens it.
    std::ofstream(file) << text;
    log::Capture cap;
    EXPECT_EQ(ViewSettings::load(), ViewSettings{});
    EXPECT_EQ(warnings(cap), 1u);
    EXPECT_TRUE(cap.any_contains("kept as " + file.string() + ".bad-"));
    // What the user had is still there, and no save can replace it.
    std::vector<fs::path> aside;
    // The name is looked for by its beginning because the part after ".bad-" is not fixed.
    // Collecting every match also shows that one load sets aside exactly one copy.
    for (const auto& e : fs::directory_iterator(file.parent_path()))
        if (e.path().filename().string().starts_with("view.json.bad-")) aside.push_back(e.path());
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(slurp(aside[0]), text);
    // The bad file has been moved, not copied, so the next load finds no file and a later save
    // writes a new one beside the copy.
    EXPECT_FALSE(fs::exists(file));
}

TEST_F(ViewSettingsTest, CommandLineQuietTimeWinsForTheRunOnly) {
    ASSERT_TRUE((view(300, 400, 7000).save()));
    // Laid out as main would receive it: the program's name first, then the option and its value
    // as separate arguments, three in all.
    const char* argv[] = {"quorvane-gui", "--stale-after-ms", "1200"};
    auto prepared = prepare(3, argv);
    // The result is a variant, and std::get throws when it holds another alternative, so the kind
    // is asserted before the startup data is read.
    ASSERT_TRUE(std::holds_alternative<Startup>(prepared));
    // The saved value is what the dialog shows and saves; the run's is kept apart.
    EXPECT_EQ(std::get<Startup>(prepared).init.view, (view(300, 400, 7000)));
    EXPECT_EQ(std::get<Startup>(prepared).init.stale_override, 1200u);
    EXPECT_EQ(ViewSettings::load().stale_after_ms, 7000u) << "the file keeps its value";
}

// What the page is sent after the first four keys, as a fresh file has them.
const std::string kFreshExtras =
    R"(,"heatmapVisible":false,"heatmapMinutes":5,"soundVolume":0,"alerts":{},)"
    R"("timeZone":"America/New_York"})";

// Runs the page's commands against a live state and dispatcher. GoogleTest constructs the members
// before it calls SetUp, so the state starts from a plain InitialState and not from a file under
// home.
class ViewCommandsTest : public ViewSettingsTest {
  protected:
    // Declared first because the shell and the state are built on its executor. Members are
    // destroyed in reverse order, so the runtime also outlives both.
    rt::Runtime rt{2};
    std::shared_ptr<RecordingShell> shell = std::make_shared<RecordingShell>(rt.executor());
    SharedState state = std::make_shared<AppState>(rt.executor(), InitialState{});
    Dispatcher dispatcher{shell, state};

    CommandReply call(const std::string& name, const std::string& args) {
        return call_command(dispatcher, name, args);
    }
    // The settings as the page would receive them, as text, so the order of the keys counts in
    // each comparison. EXPECT is used because ASSERT cannot return from a function with a result;
    // a refused command gives an empty string, which then fails the caller's comparison too.
    std::string current() {
        auto r = call("get_view_settings", "{}");
        EXPECT_TRUE(r);
        return r ? r->dump() : "";
    }
};

TEST_F(ViewCommandsTest, SaveThenGetRoundTripsThroughTheFile) {
    EXPECT_EQ(current(),
              R"({"orderThreshold":0,"printThreshold":0,"staleAfterMs":5000,"startOnTop":false)" +
                  kFreshExtras);
    // "startOnTop" is left out and the save still succeeds, so only the three numbers are
    // required. The print threshold of 1000000000 is the largest accepted.
    auto saved = call("save_view_settings",
                      R"({"orderThreshold":2500,"printThreshold":1000000000,"staleAfterMs":0})");
    ASSERT_TRUE(saved) << saved.error().text;
    EXPECT_TRUE(saved->is_null());
    EXPECT_EQ(
        current(),
        R"({"orderThreshold":2500,"printThreshold":1000000000,"staleAfterMs":0,"startOnTop":false)" +
            kFreshExtras);
    // The reply above shows what the running state holds; loading again shows that the same values
    // reached the file.
    EXPECT_EQ(ViewSettings::load(), (view(2500, 1'000'000'000, 0)));
}

TEST_F(ViewCommandsTest, BadValuesAreRefusedAndNothingIsStored) {
    struct Case {
        const char* args;
        const char* error;
    };
    // Two stages refuse a save. A value that is missing or no unsigned integer, such as -1, 0.5 or
    // "100", fails while the arguments are read, and the message names the command. 1000000001 and
    // 3600001 pass that stage and fail the range check, whose message uses the label of the field.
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
        {R"({"orderThreshold":1,"printThreshold":0,"staleAfterMs":0,"startOnTop":"yes"})",
         "Start always on top must be true or false"},
    };
    for (const auto& c : cases) {
        auto r = call("save_view_settings", c.args);
        ASSERT_FALSE(r) << c.args;
        EXPECT_EQ(r.error().text, c.error);
    }
    // No test step has saved successfully yet, so the file must not exist at all. Its absence
    // shows that every refusal came before anything was written.
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(current(),
              R"({"orderThreshold":0,"printThreshold":0,"staleAfterMs":5000,"startOnTop":false)" +
                  kFreshExtras);
}

// The command line's quiet time is the run's, never the file's: the dialog shows and saves the
// saved one, and a save of the user's own ends the run's.
TEST_F(ViewSettingsTest, TheRunsQuietTimeIsNeverSaved) {
    ASSERT_TRUE((view(0, 0, 7000).save()));
    rt::Runtime rt{1};
    auto shell = std::make_shared<RecordingShell>(rt.executor());
    InitialState init;
    // Builds the state as a start with --stale-after-ms 1200 does: the file's 7000 goes into the
    // view, and the run's value stays in a field of its own.
    init.view = ViewSettings::load();
    init.stale_override = 1200;
    auto state = std::make_shared<AppState>(rt.executor(), init);
    Dispatcher dispatcher{shell, state};
    auto shown = call_command(dispatcher, "get_view_settings", "{}");
    EXPECT_EQ((*shown)["staleAfterMs"], 7000);
    // The quiet time sent is the 7000 already in the file, so it is the save itself that ends the
    // override, not a changed number.
    ASSERT_TRUE(call_command(dispatcher, "save_view_settings",
                             R"({"orderThreshold":5,"printThreshold":0,"staleAfterMs":7000})"));
    EXPECT_EQ(ViewSettings::load().stale_after_ms, 7000u);
    // The state belongs to the runtime's executor, so the override is read there and not directly
    // from the test's thread. It held 1200 at the start and must now be empty.
    EXPECT_FALSE(quorvane::testing::run_on(rt, read(state->stale_override)))
        << "the user's save ends the run's quiet time";
}

// "startOnTop" is the page's to set; the window's place is not, and a save keeps it.
TEST_F(ViewCommandsTest, StartOnTopRoundTripsAndTheWindowsPlaceIsKept) {
    // Stored ahead of the saves because neither of them mentions the window. Its survival at the
    // end then shows that a save merges into the settings held and does not build them anew from
    // the page's arguments.
    quorvane::testing::run_on(rt, commands::remember_window(state, WindowPlace{40, 60, 800, 500}));
    auto saved = call("save_view_settings", R"({"orderThreshold":1,"printThreshold":2,)"
                                            R"("staleAfterMs":3,"startOnTop":true})");
    ASSERT_TRUE(saved) << saved.error().text;
    // The reply has no key for the window, although one was just remembered: its place is not sent
    // to the page.
    EXPECT_EQ(current(),
              R"({"orderThreshold":1,"printThreshold":2,"staleAfterMs":3,"startOnTop":true)" +
                  kFreshExtras);
    // A page that does not send it leaves it as it was.
    ASSERT_TRUE(
        call("save_view_settings", R"({"orderThreshold":1,"printThreshold":2,"staleAfterMs":3})"));
    auto loaded = ViewSettings::load();
    EXPECT_TRUE(loaded.start_on_top);
    // The parentheses around the WindowPlace are needed because the preprocessor splits macro
    // arguments at commas inside braces.
    EXPECT_EQ(loaded.window, (WindowPlace{40, 60, 800, 500}));
}

// The keys added after the first three are each optional, and one gone wrong costs only itself,
// with one warning.
TEST_F(ViewSettingsTest, LaterKeysAreOptionalAndFallBackAlone) {
    fs::create_directories(file.parent_path());
    // Has no braces of its own. The loop puts them around base and extra together, which is why
    // each non-empty extra starts with a comma.
    const std::string base = R"("order_threshold": 7, "print_threshold": 8, "stale_after_ms": 9)";
    struct Case {
        std::string extra;
        bool start_on_top;
        std::optional<WindowPlace> window;
        bool warns;
    };
    // A negative x is a valid place, as on a screen left of the main one, but a width of 0 is not.
    // "window": null means no place and is silent, while a list of four numbers is the wrong kind
    // and warns. In the row with "yes" the window beside it is still taken.
    const Case cases[] = {
        {"", false, std::nullopt, false},  // a file from before them
        {R"(, "start_on_top": true, "window": {"x": -10, "y": 20, "width": 900, "height": 600})",
         true, WindowPlace{-10, 20, 900, 600}, false},
        {R"(, "start_on_top": "yes", "window": {"x": 1, "y": 2, "width": 3, "height": 4})", false,
         WindowPlace{1, 2, 3, 4}, true},
        {R"(, "start_on_top": true, "window": {"x": 1, "y": 2, "width": 0, "height": 4})", true,
         std::nullopt, true},
        {R"(, "start_on_top": true, "window": [1, 2, 3, 4])", true, std::nullopt, true},
        {R"(, "window": null)", false, std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.extra);
        // Opening the stream truncates the file, so nothing from the case before remains.
        std::ofstream(file) << "{" + base + c.extra + "}";
        // Made afresh in each round, so the count below covers this one load.
        log::Capture cap;
        const auto v = ViewSettings::load();
        EXPECT_EQ(v.order_threshold, 7u) << "the first three stand";
        EXPECT_EQ(v.stale_after_ms, 9u);
        EXPECT_EQ(v.start_on_top, c.start_on_top);
        EXPECT_EQ(v.window, c.window);
        EXPECT_EQ(warnings(cap), c.warns ? 1u : 0u);
    }
}

// The heatmap's, the sounds' and the alerts' keys: a bad one costs only itself.
TEST_F(ViewSettingsTest, HeatmapSoundAndAlertKeysFallBackAlone) {
    fs::create_directories(file.parent_path());
    const std::string base = R"("order_threshold": 7, "print_threshold": 8, "stale_after_ms": 9)";
    // The JSON gives the second price as the integer 190. It has to compare equal to the 190.0
    // held here, so whole prices need no decimal point.
    const PriceAlerts two = {{"AAPL", {187.25, 190}}, {"MSFT", {410.5}}};
    struct Case {
        std::string extra;
        bool visible;
        int minutes;
        int volume;
        PriceAlerts alerts;
        bool warns;
    };
    // Minutes of 0 and 31 lie just outside 1 to 30 and give 5; a volume of 101 gives 0. The third
    // row has two bad keys and still expects one warning, so warnings are per load, not per key.
    // One bad price drops the whole alerts map: with [187.25, -1] the good 187.25 goes as well.
    const Case cases[] = {
        {R"(, "heatmap_visible": true, "heatmap_minutes": 30, "sound_volume": 100,)"
         R"( "alerts": {"AAPL": [187.25, 190], "MSFT": [410.5]})",
         true, 30, 100, two, false},
        {R"(, "heatmap_minutes": 0, "sound_volume": 40)", false, 5, 40, {}, true},
        {R"(, "heatmap_minutes": 31, "heatmap_visible": 1)", false, 5, 0, {}, true},
        {R"(, "sound_volume": 101, "alerts": {"AAPL": [187.25, 190], "MSFT": [410.5]})", false, 5,
         0, two, true},
        {R"(, "alerts": {"AAPL": [187.25, -1]}, "heatmap_visible": true)", true, 5, 0, {}, true},
        {R"(, "alerts": {"AAPL": "187.25"})", false, 5, 0, {}, true},
        {R"(, "alerts": [187.25])", false, 5, 0, {}, true},
        {R"(, "alerts": {"": [1]})", false, 5, 0, {}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.extra);
        std::ofstream(file) << "{" + base + c.extra + "}";
        log::Capture cap;
        const auto v = ViewSettings::load();
        EXPECT_EQ(v.order_threshold, 7u) << "the first three stand";
        EXPECT_EQ(v.heatmap_visible, c.visible);
        EXPECT_EQ(v.heatmap_minutes, c.minutes);
        EXPECT_EQ(v.sound_volume, c.volume);
        EXPECT_EQ(v.alerts, c.alerts);
        EXPECT_EQ(warnings(cap), c.warns ? 1u : 0u);
    }
}

// The page's quick changes (the Heat box, an alert set or removed, the volume) change only what
// they name, are saved at once, and a bad one changes nothing.
TEST_F(ViewCommandsTest, QuickUpdatesChangeOnlyWhatTheyName) {
    // Puts values other than the defaults in the first three keys, so an update that reset them
    // would show.
    ASSERT_TRUE(
        call("save_view_settings", R"({"orderThreshold":1,"printThreshold":2,"staleAfterMs":3})"));
    auto r =
        call("update_view_settings", R"({"heatmapVisible":true,"alerts":{"AAPL":[187.25,190.5]}})");
    ASSERT_TRUE(r) << r.error().text;
    // Names the two keys the first update left out. The heatmap's visibility and the AAPL alerts
    // set before must come through unchanged.
    r = call("update_view_settings", R"({"soundVolume":35,"heatmapMinutes":12})");
    ASSERT_TRUE(r) << r.error().text;
    const std::string after =
        R"({"orderThreshold":1,"printThreshold":2,"staleAfterMs":3,"startOnTop":false,)"
        R"("heatmapVisible":true,"heatmapMinutes":12,"soundVolume":35,)"
        R"("alerts":{"AAPL":[187.25,190.5]},"timeZone":"America/New_York"})";
    EXPECT_EQ(current(), after);
    // Read here for two uses: to show that the updates reached the file without a separate save,
    // and as the state the file must still have after the refused updates below.
    auto loaded = ViewSettings::load();
    EXPECT_EQ(loaded.alerts, (PriceAlerts{{"AAPL", {187.25, 190.5}}}));
    EXPECT_EQ(loaded.heatmap_minutes, 12);

    struct Case {
        const char* args;
        const char* error;
    };
    // Wrong kinds at the top level, such as "on" or a list for the alerts, are refused as invalid
    // arguments. What lies inside the alerts is checked later with its own messages, and a price
    // of exactly 0 is refused because it must be above 0.
    const Case bad[] = {
        {R"({"heatmapVisible":"on"})",
         R"(invalid args for command "update_view_settings": "heatmapVisible" must be a boolean)"},
        {R"({"heatmapMinutes":0})", "Heatmap minutes must be a whole number from 1 to 30, got 0"},
        {R"({"heatmapMinutes":31})", "Heatmap minutes must be a whole number from 1 to 30, got 31"},
        {R"({"soundVolume":101})", "Sound volume must be a whole number from 0 to 100, got 101"},
        {R"({"alerts":{"AAPL":[0]}})", "Alerts: a price must be a number above 0, got 0"},
        {R"({"alerts":{"AAPL":"190"}})", R"(Alerts: "AAPL" must be a list of prices)"},
        {R"({"alerts":[190]})",
         R"(invalid args for command "update_view_settings": "alerts" must be an object)"},
    };
    for (const auto& c : bad) {
        auto refused = call("update_view_settings", c.args);
        ASSERT_FALSE(refused) << c.args;
        EXPECT_EQ(refused.error().text, c.error);
    }
    EXPECT_EQ(current(), after) << "nothing changed";
    EXPECT_EQ(ViewSettings::load(), loaded);
}

// The window's one time zone: the exchange's unless the user chose another; a name that is no
// zone of the system's database (or tries to leave it) is refused, in the file and from the page.
TEST_F(ViewCommandsTest, TheTimeZoneIsAZoneOrLocal) {
    struct Case {
        const char* zone;  // as JSON
        bool ok;
    };
    const Case cases[] = {
        {R"("local")", true},
        {R"("Europe/London")", true},
        {R"("America/New_York")", true},
        {R"("UTC")", true},
        {R"("Mars/Olympus_Mons")", false},
        {R"("../../../etc/passwd")", false},
        {R"("/usr/share/zoneinfo/UTC")", false},
        {R"("America/")", false},
        {R"("")", false},
        {R"("Local")", false},
        {R"("America/New_York\u0000x")", false},
        {"5", false},
    };
    fs::create_directories(file.parent_path());
    for (const auto& c : cases) {
        // Each case first sets the zone back to America/New_York, so the value checked after a
        // refusal does not depend on the order of the table.
        SCOPED_TRACE(c.zone);
        // From the page: refused with the reason, the setting kept.
        ASSERT_TRUE(call("update_view_settings", R"({"timeZone":"America/New_York"})"));
        auto r = call("update_view_settings", std::string(R"({"timeZone":)") + c.zone + "}");
        const std::string zone = nlohmann::json::parse(c.zone).dump();
        if (c.ok) {
            ASSERT_TRUE(r) << r.error().text;
            EXPECT_EQ(ViewSettings::load().time_zone, nlohmann::json::parse(c.zone));
        } else if (nlohmann::json::parse(c.zone).is_string()) {
            ASSERT_FALSE(r);
            // Searching backwards from position 0 can match only at the very start, so this tests
            // for a prefix. The rest, which echoes the refused name, is left open.
            EXPECT_EQ(r.error().text.rfind("Time zone must be \"local\" or a time zone such as "
                                           "America/New_York, got ",
                                           0),
                      0u)
                << r.error().text;
            EXPECT_EQ(ViewSettings::load().time_zone, "America/New_York");
        } else {
            // A number is not a string at all, so only the refusal is required here and the
            // wording is left open.
            EXPECT_FALSE(r);
        }
        // In the file: a bad one gives the exchange's, with one warning, and nothing else is lost.
        std::ofstream(file) << R"({"order_threshold": 7, "print_threshold": 8, "stale_after_ms": 9,)"
                            << R"( "sound_volume": 30, "time_zone": )" << c.zone << "}";
        log::Capture cap;
        const auto v = ViewSettings::load();
        EXPECT_EQ(v.time_zone, c.ok ? nlohmann::json::parse(c.zone).get<std::string>()
                                    : std::string("America/New_York"));
        // The volume of 30 sits in the same file as the zone and must survive a bad one.
        EXPECT_EQ(v.sound_volume, 30);
        EXPECT_EQ(warnings(cap), c.ok ? 0u : 1u);
    }
}

// A saved place is used as it is when it is on a screen, and brought back onto one otherwise.
TEST(FitOnScreens, APlaceOffEveryScreenComesBack) {
    // The second screen begins where the first ends, at x 1920, and reaches to 3200. It is 50
    // lower in height, so the two have different bottom edges.
    const std::vector<ScreenArea> two = {{0, 0, 1920, 1050}, {1920, 0, 1280, 1000}};
    struct Case {
        const char* name;
        WindowPlace saved;
        std::vector<ScreenArea> screens;
        std::optional<WindowPlace> placed;
    };
    // Off the right edge, x becomes 3200 - 760 = 2440 on the second screen. A place touching no
    // screen goes to the first one's far corner: 1920 - 760 = 1160 and 1050 - 450 = 600. Above the
    // screens only y moves, from -900 to 0. Sizes are cut to the screen or raised to the minimum
    // of 500 by 300, and with no screens there is no place.
    const Case cases[] = {
        {"on the first screen", {100, 80, 760, 450}, two, WindowPlace{100, 80, 760, 450}},
        {"on the second screen", {2000, 100, 760, 450}, two, WindowPlace{2000, 100, 760, 450}},
        {"half off the right edge", {2900, 100, 760, 450}, two, WindowPlace{2440, 100, 760, 450}},
        {"on a screen that is gone", {3500, 1400, 760, 450}, two, WindowPlace{1160, 600, 760, 450}},
        {"above every screen", {300, -900, 760, 450}, two, WindowPlace{300, 0, 760, 450}},
        {"larger than its screen", {0, 0, 4000, 3000}, two, WindowPlace{0, 0, 1920, 1050}},
        {"smaller than a window may be", {10, 10, 100, 50}, two, WindowPlace{10, 10, 500, 300}},
        {"no screen at all", {10, 10, 760, 450}, {}, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(fit_on_screens(c.saved, c.screens, 500, 300), c.placed) << c.name;
}

}  // namespace
}  // namespace quorvane::gui
