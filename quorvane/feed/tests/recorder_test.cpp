#include "quorvane/feed/recorder.hpp"

#include "quorvane/core/log.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace quorvane::feed {
namespace {

using recording::EntryKind;

// Collects entries up to the end or the first unreadable one. Without `problem` a read error shows
// only as a short list, so callers check the count.
std::vector<recording::Entry> read_back(const std::string& path, recording::Header* header,
                                        std::optional<std::string>* problem = nullptr) {
    std::ifstream in(path, std::ios::binary);
    auto r = recording::Reader::open(in);
    EXPECT_TRUE(r) << r.error().text;
    // ASSERT_TRUE cannot be used in a function that returns a value, so a failed open is reported
    // above and yields an empty list.
    if (!r) return {};
    if (header) *header = r->header();
    std::vector<recording::Entry> out;
    for (;;) {
        auto e = r->next();
        if (!e) {
            if (problem) *problem = e.error().text;
            return out;
        }
        // A successful result holding no entry marks the end of the recording.
        if (!*e) return out;
        out.push_back(std::move(**e));
    }
}

// A path of its own for each test, with nothing there yet.
std::string fresh_path(const std::string& name) {
    const std::string path = ::testing::TempDir() + name + "_" + std::to_string(::getpid());
    std::filesystem::remove(path);
    return path;
}

TEST(Recorder, WritesHeaderAtFirstConnectionAndEveryEntryAfterIt) {
    const std::string path = fresh_path("recorder_round_trip.qvr");
    {
        auto rec = Recorder::open(path);
        ASSERT_TRUE(rec) << rec.error().text;
        (*rec)->add_text("before any connection");  // nothing to anchor it: dropped
        (*rec)->connection(FeedProtocol::WebSocket, "ABAT");
        (*rec)->add_text("Ping");
        const std::uint8_t env[] = {0x93, 1, 2};
        (*rec)->add(EntryKind::Binary, env);
        (*rec)->connection(FeedProtocol::Quic, "SPY");  // a reconnect keeps appending
        (*rec)->add(EntryKind::Datagram, env);
    }  // the destructor writes what is buffered
    recording::Header h;
    const auto entries = read_back(path, &h);
    EXPECT_EQ(h.transport, FeedProtocol::WebSocket);
    EXPECT_EQ(h.symbol, "ABAT");
    EXPECT_EQ(h.start.size(), std::string("2026-12-16T11:15:15.123Z").size()) << h.start;
    ASSERT_EQ(entries.size(), 5u);
    const EntryKind kinds[] = {EntryKind::Connection, EntryKind::Text, EntryKind::Binary,
                               EntryKind::Connection, EntryKind::Datagram};
    for (std::size_t i = 0; i < entries.size(); ++i) EXPECT_EQ(entries[i].kind, kinds[i]) << i;
    EXPECT_EQ(entries[0].text(), R"({"transport":"ws","symbol":"ABAT"})");
    EXPECT_EQ(entries[3].text(), R"({"transport":"quic","symbol":"SPY"})");
    for (std::size_t i = 1; i < entries.size(); ++i)
        EXPECT_GE(entries[i].offset_us, entries[i - 1].offset_us);
}

TEST(Recorder, FlushMakesEntriesReadableWhileStillRecording) {
    const std::string path = fresh_path("recorder_flush.qvr");
    auto rec = Recorder::open(path);
    ASSERT_TRUE(rec);
    (*rec)->connection(FeedProtocol::WebSocket, "ABAT");
    for (int i = 0; i < 1000; ++i) (*rec)->add_text("status " + std::to_string(i));
    (*rec)->flush();
    const auto entries = read_back(path, nullptr);
    ASSERT_EQ(entries.size(), 1001u);
    EXPECT_EQ(entries.back().text(), "status 999");
}

// A full disk: one error line, the feed's calls carry on harmlessly, nothing more is written.
TEST(Recorder, WriteErrorStopsRecordingWithOneLine) {
    struct stat st {};
    if (::stat("/dev/full", &st) != 0) GTEST_SKIP() << "no /dev/full here";
    log::Capture capture;
    auto rec = Recorder::open("/dev/full");
    ASSERT_TRUE(rec);
    // Whoever runs the recording is told once, in the user's words.
    std::vector<std::string> told;
    (*rec)->on_failure([&told](const std::string& why) { told.push_back(why); });
    EXPECT_FALSE((*rec)->failure());
    (*rec)->connection(FeedProtocol::WebSocket, "ABAT");
    (*rec)->add_text("lost");
    (*rec)->flush();
    EXPECT_TRUE((*rec)->stopped());
    for (int i = 0; i < 100; ++i) (*rec)->add_text("after the stop");
    (*rec)->flush();
    std::size_t errors = 0;
    for (const auto& r : capture.records()) {
        if (r.level != spdlog::level::err) continue;
        ++errors;
        EXPECT_NE(r.text.find("Recording to /dev/full stopped: write failed: No space left"),
                  std::string::npos)
            << r.text;
    }
    EXPECT_EQ(errors, 1u);
    EXPECT_EQ((*rec)->failure(), "Recording stopped: No space left on device");
    EXPECT_EQ(told, std::vector<std::string>{"Recording stopped: No space left on device"});
    // A listener that comes after the stop hears of it at once.
    std::vector<std::string> late;
    (*rec)->on_failure([&late](const std::string& why) { late.push_back(why); });
    EXPECT_EQ(late.size(), 1u);
}

// A file is made only for a run that connects, with its header at once: a run killed at any
// moment after the first connection leaves a recording, and one that never connected leaves
// nothing. A recording already there is never lost to a new run; an empty file is written to.
TEST(Recorder, TheFileIsARecordingFromItsFirstByteAndNoneIsOverwritten) {
    const std::string path = fresh_path("recorder_lifecycle.qvr");
    {
        auto rec = Recorder::open(path);
        ASSERT_TRUE(rec) << rec.error().text;
        EXPECT_FALSE(std::filesystem::exists(path)) << "nothing before a connection";
        (*rec)->connection(FeedProtocol::WebSocket, "ABAT");
        // No flush, no wait for the writer: the header is on disk already.
        std::ifstream in(path, std::ios::binary);
        auto r = recording::Reader::open(in);
        ASSERT_TRUE(r) << r.error().text;
        EXPECT_EQ(r->header().symbol, "ABAT");
    }
    auto again = Recorder::open(path);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().text,
              "Cannot record to " + path +
                  ": the file exists already, and a recording is never overwritten");
    std::filesystem::resize_file(path, 0);
    auto into_empty = Recorder::open(path);
    ASSERT_TRUE(into_empty) << into_empty.error().text;
    (*into_empty)->connection(FeedProtocol::Quic, "SPY");
    (*into_empty)->flush();
    recording::Header h;
    read_back(path, &h);
    EXPECT_EQ(h.symbol, "SPY");
}

// A missing directory fails at open, and the reason comes back in the result.
TEST(Recorder, PathThatCannotBeWrittenIsRefusedAtOpen) {
    auto rec = Recorder::open("/nonexistent-dir/x.qvr");
    ASSERT_FALSE(rec);
    EXPECT_EQ(rec.error().text,
              "Cannot record to /nonexistent-dir/x.qvr: No such file or directory");
}

}  // namespace
}  // namespace quorvane::feed
