// quorvane-tap ibkr, run as a program against an in-process gateway stand-in.
#include "quorvane/devkit/gateway_sim.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <map>

namespace quorvane::tap {
namespace {

TEST(TapIbkr, PrintsTheBrokerSessionsRecordsAndStops) {
    rt::Runtime rt(1);
    gateway_sim::Config cfg;
    cfg.rate = 500;
    // Client id 1100 counts as taken, so the tap has to connect again as 1101, which the error
    // text below must report.
    cfg.ids_in_use = {1100};
    auto gateway = gateway_sim::GatewaySim::start(rt.executor(), cfg);
    ASSERT_TRUE(gateway) << gateway.error().text;
    const std::string out_path = ::testing::TempDir() + "tap_ibkr_out.txt";
    // The order of the redirections matters: 2>&1 first sends standard error to the pipe, then 1>
    // moves standard output to the file. Swapped, both would land in the file and the pipe would
    // stay empty.
    const std::string cmd = std::string(QUORVANE_TAP_PATH) +
                            " ibkr 127.0.0.1:" + std::to_string((*gateway)->port()) +
                            " aapl --rows 5 --seconds 1.5 2>&1 1>" + out_path;
    FILE* log = ::popen(cmd.c_str(), "r");
    ASSERT_NE(log, nullptr);
    std::string err;
    char buf[512];
    while (std::fgets(buf, sizeof buf, log)) err += buf;
    EXPECT_EQ(::pclose(log), 0) << err;
    EXPECT_NE(err.find("Connected with alternate client_id=1101 (original 1100 was in use)"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("Subscribing to market depth for AAPL (5 rows, smart_depth=true)"),
              std::string::npos)
        << err;

    FILE* out = std::fopen(out_path.c_str(), "r");
    ASSERT_NE(out, nullptr);
    std::map<std::string, int> channels;
    while (std::fgets(buf, sizeof buf, out)) {
        // The last argument turns exceptions off, so a malformed line comes back discarded and
        // fails the test with its text.
        auto j = nlohmann::json::parse(buf, nullptr, false);
        ASSERT_FALSE(j.is_discarded()) << buf;
        // A record with no channel is counted under "?", and the last check requires that there
        // are none.
        channels[j.value("channel", "?")]++;
    }
    std::fclose(out);
    EXPECT_GE(channels["depth"], 10);  // five rows a side first
    EXPECT_EQ(channels["company"], 1);
    EXPECT_GE(channels["trade"], 1);
    EXPECT_GE(channels["rt_volume"], 1);
    EXPECT_EQ(channels.count("?"), 0u);
    (*gateway)->stop();
}

}  // namespace
}  // namespace quorvane::tap
