/*
 * Tests the tap's output at two levels. The first test calls the JSON functions directly and
 * compares whole lines; the others start the built program through a shell, connect it to a relay
 * simulator running in this process, and judge it by its exit status, log and output.
 */
#include "quorvane/devkit/relay_sim.hpp"
#include "quorvane/devkit/test_support.hpp"
#include "record_json.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <map>
#include <sstream>

namespace quorvane::tap {
namespace {

TEST(RecordJson, EveryChannelsExactLine) {
    struct Case {
        std::string got;
        const char* want;
    };
    // Floating-point fields keep a decimal point even for whole numbers, so a price of 1.0 prints
    // as 1.0 and a volume of 1500000 as 1500000.0, while the integer size 300 prints as 300.
    const Case cases[] = {
        {record_json(DepthUpdate{3, BookSide::Bid, DepthOperation::Update, 187.25, 300, "ARCA"}),
         R"({"channel":"depth","position":3,"side":"bid","operation":"update","price":187.25,"size":300,"exchange":"ARCA"})"},
        {record_json(DepthUpdate{0, BookSide::Ask, DepthOperation::Insert, 1.0, 1, ""}),
         R"({"channel":"depth","position":0,"side":"ask","operation":"insert","price":1.0,"size":1,"exchange":""})"},
        {record_json(DepthUpdate{9, BookSide::Ask, DepthOperation::Delete, 2.5, 0, "X"}),
         R"({"channel":"depth","position":9,"side":"ask","operation":"delete","price":2.5,"size":0,"exchange":"X"})"},
        {record_json(TradeUpdate{"09:30:01", 187.3, 100, "NSDQ"}),
         R"({"channel":"trade","time":"09:30:01","price":187.3,"size":100,"exchange":"NSDQ"})"},
        {record_json(RtVolumeUpdate{1500000, 187.1}),
         R"({"channel":"rt_volume","total_volume":1500000.0,"vwap":187.1})"},
        {record_json(CompanyInfoUpdate{CompanyInfo{"Apple Inc", "Technology", "Computers"}}),
         R"({"channel":"company","long_name":"Apple Inc","industry":"Technology","category":"Computers"})"},
        {status_json("depth \"ok\""), R"({"channel":"status","message":"depth \"ok\""})"},
        {record_json(LuldUpdate{196.61, 177.89}),
         R"({"channel":"luld","limit_up":196.61,"limit_down":177.89})"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// The real program against a simulator in this process: it prints one JSON line per record,
// ends by itself after --seconds and exits 0, and keeps the key out of its log.
TEST(TapWs, PrintsRecordsAndStopsAfterSeconds) {
    rt::Runtime rt(1);
    relay_sim::Config cfg;
    cfg.rate = 200;
    cfg.api_key = "tap-key";
    cfg.depth_status = "depth ok";
    auto sim = relay_sim::RelaySim::start(rt.executor(), cfg);
    ASSERT_TRUE(sim);
    // The order of the redirections matters: stderr is first pointed at the pipe, then stdout
    // alone is moved to the file. Reversed, both would land in the file and the log read below
    // would be empty.
    const std::string cmd = std::string("QUORVANE_API_KEY=tap-key ") + QUORVANE_TAP_PATH + " ws " +
                            (*sim)->ws_url() + " AAPL --luld --seconds 1.5 2>&1 1>" +
                            ::testing::TempDir() + "tap_ws_out.txt";
    FILE* log = ::popen(cmd.c_str(), "r");
    ASSERT_NE(log, nullptr);
    std::string err;
    char buf[512];
    while (std::fgets(buf, sizeof buf, log)) err += buf;
    // pclose() waits for the program to end, so the output file is complete before it is opened
    // below.
    const int status = ::pclose(log);
    EXPECT_EQ(status, 0) << err;
    EXPECT_NE(err.find("L2 WS connected, subscribed to AAPL (with LULD)"), std::string::npos)
        << err;
    EXPECT_NE(err.find("L2 WS task: shutdown signal for AAPL, closing"), std::string::npos) << err;
    // The key was passed in the environment and, for WebSocket, becomes part of the URL, so a log
    // line that printed the full URL would fail here.
    EXPECT_EQ(err.find("tap-key"), std::string::npos) << err;

    FILE* out = std::fopen((::testing::TempDir() + "tap_ws_out.txt").c_str(), "r");
    ASSERT_NE(out, nullptr);
    std::map<std::string, int> channels;
    while (std::fgets(buf, sizeof buf, out)) {
        auto j = nlohmann::json::parse(buf, nullptr, false);
        ASSERT_FALSE(j.is_discarded()) << buf;
        // A line without a channel is counted under "?", which the last check requires to be
        // absent.
        channels[j.value("channel", "?")]++;
    }
    std::fclose(out);
    EXPECT_GE(channels["depth"], 40);  // the snapshot alone has 40 rows
    // Company and status are expected once for the single connection; depth and LULD have only
    // lower bounds because they can keep coming while the run lasts.
    EXPECT_EQ(channels["company"], 1);
    EXPECT_EQ(channels["status"], 1);
    EXPECT_GE(channels["luld"], 1);
    EXPECT_EQ(channels.count("?"), 0u);
}

// A recording that could not be written (a full disk) fails the command: exit status 1 and the
// reason, though the feed itself ran.
TEST(TapWs, ARecordingThatStoppedFailsTheRun) {
    struct stat st {};
    // Linux's /dev/full can be opened, but writes to it fail with ENOSPC, which imitates a full
    // disk without filling one. Systems without it skip the test.
    if (::stat("/dev/full", &st) != 0) GTEST_SKIP() << "no /dev/full here";
    rt::Runtime rt(1);
    relay_sim::Config cfg;
    cfg.rate = 100;
    auto sim = relay_sim::RelaySim::start(rt.executor(), cfg);
    ASSERT_TRUE(sim);
    // Only stderr reaches run.out; the records themselves are discarded.
    const auto run =
        testing::run_command(std::string(QUORVANE_TAP_PATH) + " ws " + (*sim)->ws_url() +
                             " AAPL --record /dev/full --seconds 1 2>&1 >/dev/null");
    // WEXITSTATUS means something only after a normal exit, so a program killed by a signal has to
    // stop the test here.
    ASSERT_TRUE(WIFEXITED(run.status));
    EXPECT_EQ(WEXITSTATUS(run.status), 1) << run.out;
    EXPECT_NE(run.out.find("Recording stopped: No space left on device"), std::string::npos)
        << run.out;
}

}  // namespace
}  // namespace quorvane::tap
