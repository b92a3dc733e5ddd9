#include "settings.hpp"
#include "gui_test_support.hpp"

#include "quorvane/core/log.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <random>
#include <thread>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace quorvane::gui {
namespace {

namespace fs = std::filesystem;
using testing::slurp;

TEST(ParseSettings, StrictAboutEverything) {
    struct Case {
        const char* text;
        std::optional<SavedSettings> want;
    };
    SavedSettings depth25;
    depth25.depth = 25;
    SavedSettings full;
    full.remote = "wss://r/api/ws/l2";
    full.protocol = "quic";
    full.quic_url = "quic://r:4433";
    full.tunnel_ibkr_host = "gw:4001";
    full.api_key = "k";
    // An empty object is valid and gives the defaults, and unknown members, null and surrounding
    // white space are accepted. One bad value rejects the whole text: a depth of -3 also loses the
    // readable remote beside it. A repeated key, text after the object and a byte that is not
    // UTF-8 are refused in the same way.
    const Case cases[] = {
        {"{}", SavedSettings{}},
        {R"({"depth": 25})", depth25},
        {R"({"tunnel_ibkr_host":"gw:4001","api_key":"k","quic_url":"quic://r:4433","protocol":"quic","remote":"wss://r/api/ws/l2","depth":null,"other":[1,2]})",
         full},
        {" \n{\"depth\": 25}\n\t ", depth25},
        {R"({"depth": -3, "remote": "x"})", std::nullopt},
        {R"({"depth": 25.5})", std::nullopt},
        {R"({"depth": "25"})", std::nullopt},
        {R"({"remote": 7})", std::nullopt},
        {R"({"depth": 25, "depth": 30})", std::nullopt},
        {R"({"depth": 25} x)", std::nullopt},
        {R"({"depth": 25)", std::nullopt},
        {R"([25])", std::nullopt},
        {"{\"remote\": \"\xff\"}", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_settings(c.text), c.want) << c.text;
}

TEST(SerializeSettings, TheFileFormat) {
    SavedSettings s;
    s.depth = 25;
    s.remote = "wss://r/api/ws/l2";
    // Set so that the null expected below proves that serialize leaves the key out, and not merely
    // that there was none.
    s.api_key = "never written";
    s.protocol = "ws";
    EXPECT_EQ(serialize(s), R"({
  "remote": "wss://r/api/ws/l2",
  "api_key": null,
  "protocol": "ws",
  "quic_url": null,
  "depth": 25,
  "tunnel_quic_url": null,
  "tunnel_ibkr_host": null
})");
}

// The names in a file's folder, sorted.
std::vector<std::string> files_beside(const fs::path& path) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(path.parent_path()))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

class SettingsFiles : public ::testing::Test {
  protected:
    // The process id keeps parallel test processes apart.
    fs::path home =
        fs::path(::testing::TempDir()) / ("quorvane_settings_" + std::to_string(::getpid()));
    void SetUp() override {
        fs::create_directories(home);
        ::setenv("HOME", home.c_str(), 1);
        ::unsetenv("XDG_CONFIG_HOME");
    }
    void TearDown() override {
        fs::remove_all(home);
        ::unsetenv("XDG_CONFIG_HOME");
    }
};

TEST_F(SettingsFiles, PathRules) {
    EXPECT_EQ(SavedSettings::config_path(), home / ".config/quorvane-gui/settings.json");
    ::setenv("XDG_CONFIG_HOME", "relative/dir", 1);
    // A relative XDG_CONFIG_HOME is ignored, as the XDG base directory rules ask, and the path
    // falls back to .config under HOME.
    EXPECT_EQ(SavedSettings::config_path(), home / ".config/quorvane-gui/settings.json");
    ::setenv("XDG_CONFIG_HOME", (home / "xdg").c_str(), 1);
    EXPECT_EQ(SavedSettings::config_path(), home / "xdg/quorvane-gui/settings.json");
}

TEST_F(SettingsFiles, SaveThenLoad) {
    EXPECT_EQ(SavedSettings::load(), SavedSettings{});
    SavedSettings s;
    s.depth = 40;
    s.protocol = "quic";
    ASSERT_TRUE(s.save());
    const auto path = *SavedSettings::config_path();
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(slurp(path).back(), '}') << "no newline after the object";
    EXPECT_EQ(SavedSettings::load(), s);
    EXPECT_EQ(files_beside(path), std::vector<std::string>{"settings.json"}) << "no temporary left";
}

// A file that gives no settings (corrupt, cut, emptied) is kept aside for the user, and named:
// the next save must not silently put a file of defaults in its place.
TEST_F(SettingsFiles, AFileThatGivesNoSettingsIsKeptAsideNotReplaced) {
    const auto path = *SavedSettings::config_path();
    for (const std::string& text :
         {std::string(R"({"depth": -3, "protocol": "ws"})"), std::string()}) {
        SCOPED_TRACE(text);
        fs::create_directories(path.parent_path());
        std::ofstream(path) << text;
        log::Capture cap;
        EXPECT_EQ(SavedSettings::load(), SavedSettings{});
        ASSERT_EQ(cap.records().size(), 1u);
        EXPECT_EQ(cap.records()[0].level, spdlog::level::warn);
        EXPECT_NE(cap.records()[0].text.find("kept as " + path.string() + ".bad-"),
                  std::string::npos)
            << cap.records()[0].text;
        ASSERT_TRUE(SavedSettings::update([](SavedSettings& s) { s.depth = 30; }));
        const auto names = files_beside(path);
        ASSERT_EQ(names.size(), 2u);
        EXPECT_EQ(slurp(path.parent_path() / names[1]), text) << names[1];
        fs::remove_all(path.parent_path());
    }
}

// A file kept aside does not bring the old file of an earlier version back, nor its key.
TEST_F(SettingsFiles, AFileKeptAsideDoesNotBringTheLegacyFileBack) {
    fs::create_directories(home / ".config/marlowick");
    std::ofstream(home / ".config/marlowick/quorvane-gui.json") << R"({"depth": 33})";
    const auto path = *SavedSettings::config_path();
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "{ cut";
    EXPECT_EQ(SavedSettings::load(), SavedSettings{});
    EXPECT_EQ(SavedSettings::load(), SavedSettings{}) << "the legacy file is not read after it";
}

// Two hundred saves at once, one of them the depth's: each load, change and write is one step,
// so every save succeeds, the depth survives, and the file is whole.
TEST_F(SettingsFiles, SavesAtOnceLoseNothing) {
    const auto path = *SavedSettings::config_path();
    std::vector<std::thread> savers;
    std::atomic<int> failed{0};
    for (int i = 0; i < 200; ++i) {
        savers.emplace_back([i, &failed] {
            auto r = i == 100 ? SavedSettings::update([](SavedSettings& s) { s.depth = 42; })
                              : SavedSettings::update([i](SavedSettings& s) {
                                    s.remote = "wss://r" + std::to_string(i) + "/api/ws/l2";
                                });
            if (!r) ++failed;
        });
    }
    for (auto& t : savers) t.join();
    EXPECT_EQ(failed.load(), 0);
    const auto saved = parse_settings(slurp(path));
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->depth, 42u);
    EXPECT_TRUE(saved->remote);
    EXPECT_EQ(files_beside(path), std::vector<std::string>{"settings.json"});
}

// A writer killed at any moment leaves the old file or the new one, never an empty or cut one;
// the temporary it leaves goes with the next save.
TEST_F(SettingsFiles, AKillAtAnyMomentLeavesAWholeFile) {
    const auto path = *SavedSettings::config_path();
    SavedSettings first;
    first.remote = "wss://first/api/ws/l2";
    ASSERT_TRUE(first.save());
    std::mt19937 rng(7);
    for (int round = 0; round < 60; ++round) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            for (std::uint64_t d = 10;; ++d) {
                SavedSettings s;
                s.depth = d;
                s.remote = std::string(2000, 'x');  // long enough that a write takes a while
                (void)s.save();
            }
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200 + rng() % 3000));
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        const std::string text = slurp(path);
        ASSERT_TRUE(parse_settings(text)) << "round " << round << ": \"" << text << "\"";
    }
    // What the killed writers left goes with a later save, once it is old enough that no writer
    // of another process namespace could still be renaming it.
    for (const auto& name : files_beside(path)) {
        if (name != "settings.json")
            fs::last_write_time(path.parent_path() / name,
                                fs::file_time_type::clock::now() - std::chrono::minutes(2));
    }
    ASSERT_TRUE(first.save());
    EXPECT_EQ(files_beside(path), std::vector<std::string>{"settings.json"});
}

TEST_F(SettingsFiles, TheLegacyFileIsReadWhenThereIsNoOther) {
    // No other settings file exists in the fresh home, so a depth of 33 can come only from this
    // one.
    fs::create_directories(home / ".config/marlowick");
    std::ofstream(home / ".config/marlowick/quorvane-gui.json")
        << R"({"depth": 33, "api_key": ""})";
    SavedSettings want;
    want.depth = 33;
    EXPECT_EQ(SavedSettings::load(), want);
    EXPECT_FALSE(fs::exists(*SavedSettings::config_path())) << "an empty key moves nothing";
}

// With no secret store to take it, a key found in the file stays where it is: rewriting the file
// without it would lose it.
TEST_F(SettingsFiles, AKeyStaysInTheFileWhenTheSecretStoreRefusesIt) {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
    const auto path = *SavedSettings::config_path();
    fs::create_directories(path.parent_path());
    const std::string text = R"({"api_key": "only-copy", "depth": 20})";
    std::ofstream(path) << text;
    SavedSettings want;
    want.depth = 20;
    EXPECT_EQ(SavedSettings::load(), want);
    // The whole text is compared, so even a rewrite that kept the key but changed the layout would
    // be noticed.
    EXPECT_EQ(slurp(path), text);
}

// A settings folder the system refuses to examine (here a symbolic link loop in its path, ELOOP;
// a folder without search permission is the same, but not for root) is no reason to fail: load
// gives no settings, and save reports an error instead of throwing.
TEST_F(SettingsFiles, AFolderThatCannotBeExaminedGivesNoSettings) {
    // The link's target is its own name, so resolving it leads back to the link without end.
    fs::create_directory_symlink("loop", home / "loop");
    ::setenv("XDG_CONFIG_HOME", (home / "loop").c_str(), 1);
    // The overload with an error code reports the failure instead of throwing, which lets the next
    // line confirm that the loop gives the intended error before load and save are tried.
    std::error_code ec;
    (void)fs::exists(*SavedSettings::config_path(), ec);
    ASSERT_EQ(ec, std::errc::too_many_symbolic_link_levels) << "the fixture must give ELOOP";
    EXPECT_EQ(SavedSettings::load(), SavedSettings{});
    SavedSettings s;
    s.depth = 12;
    EXPECT_FALSE(s.save());
}

TEST_F(SettingsFiles, ErrorsOfSave) {
    // The settings directory cannot be created where a file stands.
    std::ofstream(home / "blocked") << "x";
    ::setenv("XDG_CONFIG_HOME", (home / "blocked").c_str(), 1);
    SavedSettings s;
    auto r = s.save();
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text.find("could not create"), std::string::npos) << r.error().text;
}

}  // namespace
}  // namespace quorvane::gui
