// Record and replay end to end: quorvane-tap records a simulator session, the simulator replays
// it, and the tap sees the same records again; cut and foreign files get one clear line.
#include "quorvane/core/log.hpp"
#include "quorvane/core/recording.hpp"
#include "quorvane/devkit/recording_writer.hpp"
#include "quorvane/devkit/relay_sim.hpp"
#include "quorvane/devkit/test_support.hpp"

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

namespace quorvane::tap {
namespace {

using namespace quorvane::testing;

const std::string kSample = QUORVANE_SAMPLE_RECORDING;

// Binary mode keeps the bytes as they are, which the cut test needs when it drops bytes by
// position. A file that cannot be opened gives an empty string.
std::string slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

struct TapRun {
    // Holds what std::system returns, not a decoded exit code, so the tests only compare it with
    // zero.
    int status = -1;
    std::string out;
    std::string err;
};

// The tap with these arguments; its standard output and error kept apart.
TapRun tap(const std::string& args, const std::string& name, const std::string& env = "") {
    // The file names come from the caller's name, so a second call with the same name overwrites
    // the first one's files. Both are read back before the call returns.
    const std::string out = ::testing::TempDir() + name + "_out.txt";
    const std::string err = ::testing::TempDir() + name + "_err.txt";
    // The environment assignment stands in front of the program, so the shell applies it to this
    // one child and not to the test process.
    const std::string cmd = env + " " + QUORVANE_TAP_PATH + " " + args + " >" + out + " 2>" + err;
    TapRun r;
    r.status = std::system(cmd.c_str());
    r.out = slurp(out);
    r.err = slurp(err);
    return r;
}

// The tap prints each channel from its own task, so only the order within a channel is fixed:
// records are compared channel by channel.
std::map<std::string, std::vector<std::string>> by_channel(const std::string& lines) {
    std::map<std::string, std::vector<std::string>> out;
    std::istringstream in(lines);
    for (std::string line; std::getline(in, line);) {
        const auto j = nlohmann::json::parse(line, nullptr, false);
        EXPECT_TRUE(j.is_object()) << line;
        // The line is stored as printed, not as parsed, so comparing two maps also compares key
        // order and number formatting. A line that is not an object fails the test and is left
        // out.
        if (j.is_object()) out[j.value("channel", "?")].push_back(line);
    }
    return out;
}

struct Replayer {
    rt::Runtime rt{1};
    LoopbackPki pki;
    // Per process: the tests run side by side, each with a throw-away CA of its own.
    std::string ca = ::testing::TempDir() + "replay_ca_" + std::to_string(::getpid()) + ".pem";
    std::unique_ptr<relay_sim::RelaySim> sim;

    explicit Replayer(const std::string& file, double speed = 4) {
        auto replay = relay_sim::load_replay(file, speed, false);
        EXPECT_TRUE(replay) << replay.error().text;
        if (!replay) return;
        relay_sim::Config cfg;
        cfg.tls_cert_pem = pki.pki.server_cert_pem;
        cfg.tls_key_pem = pki.pki.server_key_pem;
        cfg.quic_port = 0;
        cfg.replay = *replay;
        auto started = relay_sim::RelaySim::start(rt.executor(), cfg);
        EXPECT_TRUE(started) << started.error().text;
        if (started) sim = std::move(*started);
        std::ofstream(ca) << pki.pki.ca_cert_pem;
    }
    ~Replayer() {
        if (sim) sim->stop();
    }
    TapRun into_tap(const std::string& transport, const std::string& name,
                    const std::string& symbol = "DEMO") {
        const std::string url = transport == "ws" ? sim->ws_url() : sim->quic_url();
        return tap(transport + " " + url + " " + symbol + " --seconds 2.5", name,
                   "SSL_CERT_FILE=" + ca);
    }
};

TEST(TapRecording, ReplayOfARecordedSessionGivesTheSameRecordsOverBothTransports) {
    const std::string file = ::testing::TempDir() + "recorded_session.qvr";
    std::filesystem::remove(file);  // a recording is never overwritten: this run makes its own
    TapRun live;
    {
        rt::Runtime rt(1);
        relay_sim::Config cfg;
        cfg.rate = 100;
        cfg.depth_status = "depth ok";
        cfg.ping_interval_ms = 300;  // keep-alive texts are recorded and replayed too
        auto sim = relay_sim::RelaySim::start(rt.executor(), cfg);
        ASSERT_TRUE(sim);
        live = tap("ws " + (*sim)->ws_url() + " DEMO --luld --seconds 1.5 --record " + file,
                   "record_live");
        (*sim)->stop();
    }
    ASSERT_EQ(live.status, 0) << live.err;
    EXPECT_NE(live.err.find("Recording ws DEMO to " + file), std::string::npos) << live.err;
    const auto want = by_channel(live.out);
    ASSERT_GE(want.at("depth").size(), 60u);

    Replayer replayer(file);
    ASSERT_TRUE(replayer.sim);
    for (const std::string transport : {"ws", "quic"}) {
        const TapRun replayed = replayer.into_tap(transport, "replay_" + transport);
        EXPECT_EQ(replayed.status, 0) << replayed.err;
        EXPECT_EQ(by_channel(replayed.out), want) << transport;
    }
}

// A run that watched two symbols is served one session at a time: the one a client subscribes
// to, over either transport, and nothing of the other.
TEST(TapRecording, EachSubscriberIsServedItsOwnSession) {
    const std::string file =
        ::testing::TempDir() + "two_sessions_" + std::to_string(::getpid()) + ".qvr";
    {
        devkit::RecordingWriter w(file, FeedProtocol::WebSocket, "ABAT");
        w.session(0, FeedProtocol::WebSocket, "ABAT");
        w.market(1'000, 2'000, 60, "ABAT", 1);
        w.session(200'000, FeedProtocol::WebSocket, "SPY");
        w.market(201'000, 2'000, 90, "SPY", 2);
    }
    Replayer replayer(file);
    ASSERT_TRUE(replayer.sim);
    struct Case {
        const char* transport;
        const char* symbol;
    };
    for (const Case c : {Case{"ws", "SPY"}, Case{"quic", "ABAT"}}) {
        SCOPED_TRACE(std::string(c.transport) + " " + c.symbol);
        const TapRun run =
            replayer.into_tap(c.transport, std::string("two_") + c.transport, c.symbol);
        EXPECT_EQ(run.status, 0) << run.err;
        const auto got = by_channel(run.out);
        ASSERT_EQ(got.count("company"), 1u) << run.out;
        for (const auto& line : got.at("company"))
            EXPECT_NE(line.find(std::string(c.symbol) + " Synthetic"), std::string::npos) << line;
    }
    std::filesystem::remove(file);
}

// The sample in the repository decodes, and what it replays is what its entries hold.
TEST(TapRecording, SampleDecodesAndReplays) {
    const TapRun decoded = tap("decode --recording " + kSample, "sample_decode");
    ASSERT_EQ(decoded.status, 0) << decoded.err;
    std::istringstream lines(decoded.out);
    std::string first;
    std::getline(lines, first);
    const auto header = nlohmann::json::parse(first);
    EXPECT_EQ(header.value("format", ""), "quorvane-recording");
    EXPECT_EQ(header.value("symbol", ""), "DEMO");
    std::size_t depth_rows = 0;
    std::uint64_t last_offset = 0;
    for (std::string line; std::getline(lines, line);) {
        const auto j = nlohmann::json::parse(line);
        EXPECT_GE(j.at("offset_us").get<std::uint64_t>(), last_offset);
        last_offset = j.at("offset_us").get<std::uint64_t>();
        if (!j.contains("envelope")) continue;
        const auto& env = j.at("envelope");
        if (env.value("type", "") == "depth") ++depth_rows;
        if (env.value("type", "") == "snapshot")
            depth_rows += env.at("bids").size() + env.at("asks").size();
    }

    Replayer replayer(kSample);
    ASSERT_TRUE(replayer.sim);
    const TapRun replayed = replayer.into_tap("quic", "sample_replay");
    EXPECT_EQ(replayed.status, 0) << replayed.err;
    // The connection's rows go into an empty book: one clear before them.
    const auto depth = by_channel(replayed.out)["depth"];
    const auto clears = std::count_if(depth.begin(), depth.end(), [](const std::string& line) {
        return line.find(R"("clear":true)") != std::string::npos;
    });
    EXPECT_EQ(clears, 1);
    EXPECT_EQ(depth.size() - static_cast<std::size_t>(clears), depth_rows);
}

// Cut in the middle of an entry: the whole entries replay, then the simulator says where the
// recording ended; the decoder prints them and says the same.
TEST(TapRecording, CutRecordingReplaysItsWholeEntriesThenSaysSo) {
    const std::string sample = slurp(kSample);
    const std::string cut = ::testing::TempDir() + "cut.qvr";
    // Dropping the last 5 bytes leaves the final entry incomplete and the ones before it whole.
    std::ofstream(cut, std::ios::binary) << sample.substr(0, sample.size() - 5);

    const TapRun decoded = tap("decode --recording " + cut, "cut_decode");
    EXPECT_NE(decoded.status, 0);
    EXPECT_NE(decoded.err.find("recording cut in the middle of entry"), std::string::npos)
        << decoded.err;
    const TapRun whole = tap("decode --recording " + kSample, "whole_decode");
    // Only the cut entry may be lost: if the whole file decodes to 101 lines, header included, the
    // cut one must give 100.
    EXPECT_EQ(std::count(decoded.out.begin(), decoded.out.end(), '\n') + 1,
              std::count(whole.out.begin(), whole.out.end(), '\n'));

    // Created before the replayer so that it is in place while the file is loaded and replayed,
    // and read only after the inner block has stopped the simulator.
    log::Capture capture;
    {
        Replayer replayer(cut);
        ASSERT_TRUE(replayer.sim);
        const TapRun replayed = replayer.into_tap("ws", "cut_replay");
        // The tap still exits with 0 here, unlike the decoder above, because the cut is reported
        // on the simulator's side.
        EXPECT_EQ(replayed.status, 0) << replayed.err;
        EXPECT_FALSE(by_channel(replayed.out)["depth"].empty());
    }
    EXPECT_TRUE(capture.any_contains("ended after")) << "no end-of-replay line";
    EXPECT_TRUE(capture.any_contains(": recording cut in the middle of entry"));
}

TEST(TapRecording, ForeignOrUnknownVersionFilesAreRefusedWithOneLine) {
    const std::string dir = ::testing::TempDir();
    struct Case {
        std::string name;
        std::string content;
        const char* says;
    };
    const Case cases[] = {
        {"not_a_recording.txt", "hello\n", "not a recording"},
        {"future.qvr", "{\"format\":\"quorvane-recording\",\"version\":9}\n",
         "recording version 9 is not supported"},
        {"wrong_types.qvr", "{\"format\":1}\n", "not a recording (byte 0"},
    };
    for (const auto& c : cases) {
        const std::string path = dir + c.name;
        std::ofstream(path) << c.content;
        const TapRun decoded = tap("decode --recording " + path, "foreign_decode");
        EXPECT_NE(decoded.status, 0);
        EXPECT_EQ(decoded.out, "");
        EXPECT_EQ(std::count(decoded.err.begin(), decoded.err.end(), '\n'), 1) << decoded.err;
        EXPECT_NE(decoded.err.find(c.says), std::string::npos) << decoded.err;

        auto replay = relay_sim::load_replay(path, 1, false);
        ASSERT_FALSE(replay);
        EXPECT_EQ(replay.error().text.find('\n'), std::string::npos);
        EXPECT_NE(replay.error().text.find(c.says), std::string::npos) << replay.error().text;
        EXPECT_EQ(slurp(path), c.content) << "the file is left as it was";
    }
}

}  // namespace
}  // namespace quorvane::tap
