/*
 * Checks the recording format by building files in memory and reading them back. A file is one
 * header line followed by binary entries, each with a head (offset, kind, payload length) and its
 * payload. Reader::open judges the header alone, so damage further on shows up only when read_all
 * reaches it through next(). Tests that need a broken file cut or alter these bytes, or write
 * entries the reader has to correct or refuse.
 */
#include "quorvane/core/recording.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <limits>
#include <sstream>

namespace quorvane::recording {
namespace {

std::vector<std::uint8_t> bytes(std::string_view s) {
    return {s.begin(), s.end()};
}

// A header and three entries of different kinds, as a writer lays them out.
std::string sample() {
    std::vector<std::uint8_t> body;
    append_entry(body, 0, EntryKind::Connection, bytes(R"({"transport":"ws","symbol":"ABAT"})"));
    append_entry(body, 1'500, EntryKind::Text, bytes("Ping"));
    // 70'000'000'000 µs is about 19.4 hours, more than a 32-bit offset could hold.
    append_entry(body, 70'000'000'000, EntryKind::Binary, bytes(std::string("\x93\x01\x02\x03")));
    return header_line({VERSION, FeedProtocol::WebSocket, "ABAT", "2026-12-16T11:15:15.123Z"}) +
           std::string(body.begin(), body.end());
}

struct ReadAll {
    std::vector<Entry> entries;
    std::optional<std::string> error;
};

// next() has three outcomes: an error, an empty optional at a clean end, or an entry. Entries read
// before an error are kept, so a test can check both how far reading got and why it stopped.
ReadAll read_all(Reader& r) {
    ReadAll out;
    for (;;) {
        auto e = r.next();
        if (!e) {
            out.error = e.error().text;
            return out;
        }
        if (!*e) return out;
        out.entries.push_back(std::move(**e));
    }
}

TEST(Recording, RoundTripKeepsHeaderOffsetsKindsAndBytes) {
    std::istringstream in(sample());
    auto r = Reader::open(in);
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->header().transport, FeedProtocol::WebSocket);
    EXPECT_EQ(r->header().symbol, "ABAT");
    EXPECT_EQ(r->header().start, "2026-12-16T11:15:15.123Z");
    const auto all = read_all(*r);
    // The message after << is evaluated only when the check fails, so the empty optional is not
    // dereferenced on success.
    EXPECT_FALSE(all.error) << *all.error;
    ASSERT_EQ(all.entries.size(), 3u);
    EXPECT_EQ(all.entries[0].kind, EntryKind::Connection);
    EXPECT_EQ(all.entries[1].offset_us, 1'500u);
    EXPECT_EQ(all.entries[1].text(), "Ping");
    EXPECT_EQ(all.entries[2].offset_us, 70'000'000'000u);  // beyond 32 bits
    EXPECT_EQ(all.entries[2].payload, bytes(std::string("\x93\x01\x02\x03")));
}

// A file cut anywhere reads up to its last whole entry, then says where it was cut.
TEST(Recording, CutFileReadsWholeEntriesThenNamesTheCut) {
    const std::string whole = sample();
    const std::size_t header = whole.find('\n') + 1;
    // 34 is the length of the first entry's JSON payload in sample(); changing that text means
    // changing this number, or the cuts below land elsewhere.
    const std::size_t first = header + ENTRY_HEAD_BYTES + 34;
    struct Case {
        std::size_t keep;
        std::size_t whole_entries;
    };
    // Each cut leaves the header line whole and falls inside an entry, not between two. Entries
    // are numbered from 1 in the error: with two whole entries, the cut is reported in entry 3.
    const Case cases[] = {
        {header + 1, 0},                     // inside the first entry's head
        {header + ENTRY_HEAD_BYTES + 5, 0},  // inside its payload
        {first + ENTRY_HEAD_BYTES, 1},       // the second's head whole, its payload missing
        {whole.size() - 1, 2},               // one byte short
    };
    for (const auto& c : cases) {
        std::istringstream in(whole.substr(0, c.keep));
        auto r = Reader::open(in);
        ASSERT_TRUE(r);
        const auto all = read_all(*r);
        EXPECT_EQ(all.entries.size(), c.whole_entries) << c.keep;
        ASSERT_TRUE(all.error) << c.keep;
        EXPECT_NE(
            all.error->find(fmt::format("cut in the middle of entry {}", c.whole_entries + 1)),
            std::string::npos)
            << *all.error;
    }
}

TEST(Recording, RefusesWhatIsNotARecordingWithOneLine) {
    struct Case {
        std::string file;
        const char* says;
    };
    // Each file gets past the checks before the one it aims at: the unknown transport, for
    // instance, comes with version 1, since an unsupported version is reported instead. A long run
    // without a newline and a short one get different messages.
    const Case cases[] = {
        {"", "not a recording"},
        {"hello world\n", "not a recording"},
        {"{\"format\":\"other\",\"version\":1}\n", "not a recording"},
        {"{\"format\":\"quorvane-recording\"}\n", "no version"},
        {"{\"format\":\"quorvane-recording\",\"version\":2,\"transport\":\"ws\"}\n",
         "version 2 is not supported"},
        {"{\"format\":\"quorvane-recording\",\"version\":\"1\"}\n", "no version"},
        {"{\"format\":\"quorvane-recording\",\"version\":1,\"transport\":\"smoke\"}\n",
         "no relay transport"},
        {std::string(MAX_HEADER_BYTES + 10, 'x'), "no header line"},
        {"\x93\x01\x02", "not a recording"},
        // Wrong JSON types are faults of the file, never exceptions.
        {"{\"format\":1}\n", "not a recording (byte 0"},
        {"{\"format\":[\"quorvane-recording\"]}\n", "not a recording"},
        {"{\"format\":\"quorvane-recording\",\"version\":-1}\n", "version -1 is not supported"},
        {"{\"format\":\"quorvane-recording\",\"version\":1,\"transport\":7}\n",
         "no relay transport"},
        {"[1,2]\n", "not a recording"},
    };
    for (const auto& c : cases) {
        std::istringstream in(c.file);
        auto r = Reader::open(in);
        ASSERT_FALSE(r) << c.file;
        EXPECT_NE(r.error().text.find(c.says), std::string::npos) << r.error().text;
        EXPECT_EQ(r.error().text.find('\n'), std::string::npos);
    }
}

// A connection entry whose fields have the wrong types names no other session: the header's
// transport and symbol stand.
TEST(Recording, ConnectionEntriesOfTheWrongShapeKeepTheHeadersSession) {
    std::string file = header_line({VERSION, FeedProtocol::Quic, "ABAT", ""});
    std::vector<std::uint8_t> body;
    append_entry(body, 0, EntryKind::Connection, bytes(R"({"transport":5,"symbol":["X"]})"));
    append_entry(body, 10, EntryKind::Connection, bytes(R"({"transport":"quic-tunnel"})"));
    append_entry(body, 20, EntryKind::Connection, bytes("[]"));
    file.append(body.begin(), body.end());
    std::istringstream in(file);
    auto c = catalog(in);
    ASSERT_TRUE(c) << c.error().text;
    // Every connection entry starts a session, even one that is not a JSON object. The second
    // names a known protocol but no symbol, and the header's values are still expected.
    ASSERT_EQ(c->sessions.size(), 3u);
    for (const auto& s : c->sessions) {
        EXPECT_EQ(s.transport, FeedProtocol::Quic);
        EXPECT_EQ(s.symbol, "ABAT");
    }
}

TEST(Recording, DamagedEntryHeadIsRefusedNotAllocated) {
    const std::string head = header_line({VERSION, FeedProtocol::Quic, "X", ""});
    std::vector<std::uint8_t> bad_kind;
    append_entry(bad_kind, 0, EntryKind::Text, bytes("ok"));
    // The kind byte follows the eight offset bytes, so index 8 spoils the kind and leaves the rest
    // intact.
    bad_kind[8] = 'Z';
    // A complete 13-byte head whose length field claims 4294967295 payload bytes, with none
    // following. The length has to be refused before memory is set aside for it.
    std::vector<std::uint8_t> huge = {0, 0, 0, 0, 0, 0, 0, 0, 'B', 0xff, 0xff, 0xff, 0xff};
    for (const auto& body : {bad_kind, huge}) {
        std::istringstream in(head + std::string(body.begin(), body.end()));
        auto r = Reader::open(in);
        ASSERT_TRUE(r);
        const auto all = read_all(*r);
        ASSERT_TRUE(all.error);
        EXPECT_NE(all.error->find("damaged at entry 1"), std::string::npos) << *all.error;
    }
}

// Time in a recording only goes forward, and only so far; speeds are refused outside their range
// (a speed of nearly 0 would turn the next wait into centuries).
TEST(Recording, OffsetsGoForwardWithinAWeekAndSpeedsStayInRange) {
    const std::string head = header_line({VERSION, FeedProtocol::WebSocket, "X", ""});
    std::vector<std::uint8_t> body;
    append_entry(body, 5'000, EntryKind::Text, bytes("a"));
    append_entry(body, 3'000, EntryKind::Text, bytes("b"));  // a clock that stepped back
    append_entry(body, 7'000, EntryKind::Text, bytes("c"));
    append_entry(body, MAX_OFFSET_US + 1, EntryKind::Text, bytes("d"));
    std::istringstream in(head + std::string(body.begin(), body.end()));
    auto r = Reader::open(in);
    ASSERT_TRUE(r);
    const auto all = read_all(*r);
    // The offset of 3'000 after 5'000 is raised to 5'000 and counted once; 7'000 is later than
    // that and stays. The fourth entry lies one microsecond past the limit, so it ends the reading
    // with an error instead of being adjusted.
    ASSERT_EQ(all.entries.size(), 3u);
    EXPECT_EQ(all.entries[1].offset_us, 5'000u) << "played at the time of the one before";
    EXPECT_EQ(all.entries[2].offset_us, 7'000u);
    EXPECT_EQ(r->backward_offsets(), 1u);
    ASSERT_TRUE(all.error);
    EXPECT_NE(all.error->find("recording damaged at entry 4"), std::string::npos) << *all.error;

    struct Speed {
        double speed;
        bool ok;
    };
    // Both ends of the range are allowed. NaN needs its own case because it compares false with
    // everything: a test for "below 0.1 or above 100" would let it through.
    for (const Speed c : {Speed{0.1, true}, Speed{1, true}, Speed{100, true}, Speed{0.09, false},
                          Speed{1e-12, false}, Speed{100.5, false}, Speed{0, false},
                          Speed{-2, false}, Speed{std::numeric_limits<double>::infinity(), false},
                          Speed{std::numeric_limits<double>::quiet_NaN(), false}}) {
        EXPECT_EQ(checked_speed(c.speed).ok(), c.ok) << c.speed;
    }
    EXPECT_EQ(checked_speed(1e-12).error().text, "Replay speed must be from 0.1 to 100, got 1e-12");
}

}  // namespace
}  // namespace quorvane::recording
