/*
 * Checks run_decode through string streams and temporary files, using envelopes built by the
 * devkit encoder. The hex tests send lines through run_lines and compare the complete output; the
 * framed tests write bytes to a file with the fixture and decode that. Both helpers also expect
 * exit code 0, so every test using them checks that bad data is reported as an output line and
 * does not fail the run.
 */
#include "decode_command.hpp"

#include "quorvane/devkit/envelope_encoder.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <unistd.h>
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace quorvane::tap {
namespace {

std::string hex(const std::vector<std::uint8_t>& bytes) {
    std::string out;
    // Two digits per byte with a leading zero: byte 7 becomes "07", since a lone digit would make
    // the count odd.
    for (auto b : bytes) out += fmt::format("{:02x}", b);
    return out;
}

std::string run_lines(const std::string& input) {
    std::istringstream in(input);
    std::ostringstream out, err;
    EXPECT_EQ(run_decode(in, out, err, std::nullopt), 0);
    return out.str();
}

const L2Envelope kDepth{1042, msg::Depth{"AAPL", 3, 1, "bid", 187.25, 300, "ARCA"}};
// The empty indicator is there to show up as null in the expected line.
const L2Envelope kLuld{7, msg::Luld{"AAPL", 190.5, 170.25, std::nullopt}};
const L2Envelope kSnap{9, msg::Snapshot{"AAPL", {{0, "bid", 10.0, 100, "X"}}, {}}};

TEST(TapDecode, HexLinesToJson) {
    // The empty line and the line of spaces between the first two envelopes must produce no
    // output.
    const std::string input = hex(devkit::encode_envelope(kDepth)) + "\n\n   \n" +
                              hex(devkit::encode_envelope(kLuld)) + "\n" +
                              hex(devkit::encode_envelope(kSnap)) + "\n";
    // The comparison pins the key order, 10.0 keeping its decimal, and the empty ask side printing
    // as [].
    EXPECT_EQ(
        run_lines(input),
        R"({"seq":1042,"type":"depth","symbol":"AAPL","position":3,"operation":1,"side":"bid","price":187.25,"size":300,"exchange":"ARCA"})"
        "\n"
        R"({"seq":7,"type":"luld","symbol":"AAPL","limit_up":190.5,"limit_down":170.25,"indicator":null})"
        "\n"
        R"({"seq":9,"type":"snapshot","symbol":"AAPL","bids":[{"position":0,"side":"bid","price":10.0,"size":100,"exchange":"X"}],"asks":[]})"
        "\n");
}

TEST(TapDecode, BadInputGivesErrorLinesAndCarriesOn) {
    struct Case {
        std::string line;
        std::string expected;
    };
    // The first two fail as hex. The spaced one gets through the hex step and fails on the
    // envelope's type, so spaces between bytes are accepted; the last is valid hex that ends too
    // early.
    const Case cases[] = {
        {"zz", R"({"error":"invalid hex: unexpected character at column 1"})"},
        {"abc", R"({"error":"invalid hex: odd number of digits"})"},
        {"92 01 02", R"({"error":"invalid type: sequence, expected struct L2Envelope"})"},
        {"81", R"({"error":"unexpected end of input"})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(
            run_lines(c.line + "\n" + hex(devkit::encode_envelope(kLuld)) + "\n"),
            c.expected + "\n" +
                R"({"seq":7,"type":"luld","symbol":"AAPL","limit_up":190.5,"limit_down":170.25,"indicator":null})"
                "\n")
            << c.line;
    }
}

class TapFramed : public ::testing::Test {
  protected:
    // ctest runs tests in parallel processes: one file per test and process.
    std::string path = ::testing::TempDir() + "tap_framed_" +
                       ::testing::UnitTest::GetInstance()->current_test_info()->name() + "_" +
                       std::to_string(::getpid()) + ".bin";
    // Opening truncates the file, so a test may call this repeatedly, and the stream's destructor
    // closes it before run reads it.
    void write(const std::vector<std::uint8_t>& bytes) {
        std::ofstream f(path, std::ios::binary);
        f.write(reinterpret_cast<const char*>(bytes.data()),
                static_cast<std::streamsize>(bytes.size()));
    }
    std::string run() {
        // Standard input is left empty, so whatever is printed came from the file.
        std::istringstream in;
        std::ostringstream out, err;
        EXPECT_EQ(run_decode(in, out, err, path), 0);
        return out.str();
    }
    void TearDown() override { std::remove(path.c_str()); }
};

TEST_F(TapFramed, ReadsEachFrame) {
    auto bytes = devkit::frame_for_stream(devkit::encode_envelope(kDepth));
    auto second = devkit::frame_for_stream(devkit::encode_envelope(kLuld));
    bytes.insert(bytes.end(), second.begin(), second.end());
    write(bytes);
    const auto out = run();
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2);
    EXPECT_NE(out.find(R"("seq":1042)"), std::string::npos);
    EXPECT_NE(out.find(R"("seq":7)"), std::string::npos);
}

TEST_F(TapFramed, TruncationAndOversizeAreReportedNotFatal) {
    auto frame = devkit::frame_for_stream(devkit::encode_envelope(kDepth));
    // The length prefix still announces the full payload, so the reader runs out three bytes
    // early.
    frame.resize(frame.size() - 3);
    write(frame);
    EXPECT_NE(run().find(R"({"error":"truncated frame:)"), std::string::npos);

    // 0x0f4241 is one above a million. No payload follows, yet the size is what gets reported, so
    // the limit is checked before the payload is read.
    write({0x00, 0x0f, 0x42, 0x41});  // 1,000,001
    EXPECT_EQ(run(), "{\"error\":\"payload too large: 1000001 bytes\"}\n");

    // Half a prefix is reported apart from a truncated frame, with the number of bytes found.
    write({0x00, 0x00});
    EXPECT_EQ(run(), "{\"error\":\"truncated length prefix: 2 of 4 bytes\"}\n");
}

// Unlike bad data, a file that cannot be opened gives exit code 1, and the message goes to the
// error stream.
TEST(TapDecodeFile, MissingFileFails) {
    std::istringstream in;
    std::ostringstream out, err;
    EXPECT_EQ(run_decode(in, out, err, std::string("/nonexistent/quorvane.bin")), 1);
    EXPECT_NE(err.str().find("cannot open"), std::string::npos);
}

}  // namespace
}  // namespace quorvane::tap
