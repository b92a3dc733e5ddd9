// The replay's index against a plain reading of the same recording: a start anywhere is the
// state a straight play reaches there; sessions are told apart; bad files are named.
#include "quorvane/devkit/recording_writer.hpp"
#include "quorvane/feed/dispatch.hpp"
#include "quorvane/source/replay.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <tuple>

namespace quorvane::source {
namespace {

std::string temp_path(const std::string& name) {
    return ::testing::TempDir() + name + "_" + std::to_string(::getpid()) + ".qvr";
}

// The book, the last print and the statistics at `target_us` of a session, read the plain way:
// every entry from the session's start, none skipped, the statistics of a ladder `depth` deep
// taken once per frame of recorded time in which the book changed.
struct Plain {
    L2Book book{""};
    std::optional<TradeUpdate> last_print;
    double volume = 0.0;
    MetricsTracker metrics;
};
Plain read_plainly(const std::string& path, std::uint64_t session_position, std::uint64_t target_us,
                   std::uint64_t depth = 10) {
    Plain p;
    std::optional<std::uint64_t> next_frame_us;
    bool changed = false;
    std::ifstream in(path, std::ios::binary);
    auto reader = recording::Reader::open(in);
    EXPECT_TRUE(reader);
    bool in_session = false;
    for (;;) {
        const auto position = reader->position();
        auto e = reader->next();
        if (!e || !*e) break;
        const auto& entry = **e;
        if (entry.kind == recording::EntryKind::Connection) {
            if (in_session) break;
            in_session = position == session_position;
            if (in_session) next_frame_us = entry.offset_us + REPLAY_FRAME_US;
            continue;
        }
        if (!in_session) continue;
        if (entry.offset_us > target_us) break;
        if (entry.offset_us >= *next_frame_us) {
            if (changed) {
                update_frame(p.metrics,
                             displayed_total(L2Book::aggregate(p.book.bids, depth, true)),
                             displayed_total(L2Book::aggregate(p.book.asks, depth, false)),
                             p.book.best_bid());
            }
            changed = false;
            next_frame_us = entry.offset_us - entry.offset_us % REPLAY_FRAME_US + REPLAY_FRAME_US;
        }
        auto env = decode_envelope(entry.payload);
        if (!env) continue;
        if (auto* d = std::get_if<msg::Depth>(&env->message)) {
            apply_update(p.book, to_record(std::move(*d)));
            changed = true;
        }
        if (auto* s = std::get_if<msg::Snapshot>(&env->message)) {
            for (auto* rows : {&s->bids, &s->asks})
                for (auto& r : *rows) apply_update(p.book, to_record(std::move(r)));
            changed = true;
        }
        if (auto* t = std::get_if<msg::Trade>(&env->message))
            p.last_print = to_record(std::move(*t));
        if (auto* v = std::get_if<msg::RtVolume>(&env->message); v && v->total_volume > 0)
            p.volume = v->total_volume;
    }
    return p;
}

// A side's levels as (price, total size, exchange count), comparable as they stand.
std::vector<std::tuple<double, std::int64_t, std::size_t>> ladder(const BookRows& rows, bool bids) {
    std::vector<std::tuple<double, std::int64_t, std::size_t>> out;
    for (const auto& l : L2Book::aggregate(rows, 1000, bids))
        out.emplace_back(l.price, l.total_size, l.exchanges.size());
    return out;
}

TEST(ReplayIndexTest, AStartAnywhereIsWhereAStraightPlayGets) {
    const auto path = temp_path("replay_index");
    {
        devkit::RecordingWriter w(path, FeedProtocol::WebSocket, "ABAT");
        w.session(0, FeedProtocol::WebSocket, "ABAT");
        w.market(1'000, 10'000, 3'500, "ABAT");  // 35 s: several snapshots
    }
    auto index = ReplayIndex::build(path, "ABAT", 10);
    ASSERT_TRUE(index) << index.error().text;
    const auto& session = (*index)->session();
    EXPECT_EQ((*index)->duration_us(), 35'001'000u);
    // At the start, at a snapshot, between snapshots, on an entry, and past the end.
    for (std::uint64_t at :
         {0ull, 10'000'000ull, 17'345'678ull, 20'001'000ull, 35'001'000ull, 99'000'000ull}) {
        SCOPED_TRACE(at);
        auto state = (*index)->state_at(at);
        ASSERT_TRUE(state) << state.error().text;
        const auto plain =
            read_plainly(path, session.position,
                         session.first_offset_us + std::min<std::uint64_t>(at, 35'001'000ull));
        EXPECT_EQ(ladder(state->book.bids, true), ladder(plain.book.bids, true));
        EXPECT_EQ(ladder(state->book.asks, false), ladder(plain.book.asks, false));
        EXPECT_EQ(state->book.update_count, plain.book.update_count);
        if (plain.last_print) {
            ASSERT_FALSE(state->tape.empty());
            EXPECT_EQ(state->tape.back(), *plain.last_print);
        }
        EXPECT_LE(state->tape.size(), REPLAY_TAPE_ROWS);
        EXPECT_EQ(state->total_volume, plain.volume);
    }
    std::filesystem::remove(path);
}

// The statistics' frames as a straight play takes them: how many, and what they summed to.
std::tuple<std::size_t, double, double> frames(const MetricsTracker& m) {
    return {m.window_100.size(), m.sum_100, m.sum_5};
}

// A snapshot taken while a frame was still to come keeps it: the frame's book change came before
// the snapshot, and a start there takes that frame as a straight play does.
TEST(ReplayIndexTest, AFrameDueAtASnapshotIsTakenFromIt) {
    const auto path = temp_path("replay_pending_frame");
    const auto depth = [](std::int32_t op, const char* side, double price, std::int64_t size) {
        return msg::Depth{"ABAT", 0, op, side, price, size, "NSDQ"};
    };
    const auto trade = [](double price) { return msg::Trade{"ABAT", "09:30:00", price, 100, "X"}; };
    {
        devkit::RecordingWriter w(path, FeedProtocol::WebSocket, "ABAT");
        w.session(1'000, FeedProtocol::WebSocket, "ABAT");
        w.message(50'000, depth(0, "bid", 10.00, 100));
        w.message(60'000, depth(0, "ask", 10.01, 100));
        w.message(200'000, trade(10.00));  // the first frame
        // A change early in the frame the snapshot falls in, then only prints until after it.
        w.message(10'000'500, depth(1, "bid", 10.00, 300));
        w.message(10'002'000, trade(10.01));  // the first entry 10 s in: a snapshot
        w.message(10'300'000, trade(10.00));  // the frame of the change is taken here
    }
    auto index = ReplayIndex::build(path, "ABAT", 10);
    ASSERT_TRUE(index) << index.error().text;
    const auto& session = (*index)->session();
    for (std::uint64_t at : {5'000'000ull, 10'001'500ull, 10'399'000ull}) {
        SCOPED_TRACE(at);
        auto state = (*index)->state_at(at);
        ASSERT_TRUE(state) << state.error().text;
        const auto plain = read_plainly(path, session.position, session.first_offset_us + at);
        EXPECT_EQ(frames(state->metrics), frames(plain.metrics));
    }
    std::filesystem::remove(path);
}

TEST(ReplayIndexTest, TheSessionAskedForOrTheFirst) {
    const auto path = temp_path("replay_sessions");
    {
        devkit::RecordingWriter w(path, FeedProtocol::WebSocket, "ABAT");
        w.session(0, FeedProtocol::WebSocket, "ABAT");
        w.market(1'000, 10'000, 100, "ABAT", 1);
        w.session(5'000'000, FeedProtocol::Quic, "SPY");
        w.market(5'001'000, 10'000, 200, "SPY", 2);
    }
    struct Case {
        const char* asked;
        const char* served;
        std::uint64_t duration_us;
    };
    for (const Case c : {Case{"SPY", "SPY", 2'001'000}, Case{"ABAT", "ABAT", 1'001'000},
                         Case{"", "ABAT", 1'001'000}, Case{"MSFT", "ABAT", 1'001'000}}) {
        SCOPED_TRACE(c.asked);
        auto index = ReplayIndex::build(path, c.asked, 10);
        ASSERT_TRUE(index) << index.error().text;
        EXPECT_EQ((*index)->session().symbol, c.served);
        EXPECT_EQ((*index)->duration_us(), c.duration_us) << "the session's own length";
        EXPECT_EQ((*index)->catalog().sessions.size(), 2u);
        // Nothing of the other session: its rows are at its own prices.
        auto end = (*index)->state_at((*index)->duration_us());
        ASSERT_TRUE(end);
        const auto plain = read_plainly(path, (*index)->session().position, ~0ull >> 1);
        EXPECT_EQ(ladder(end->book.bids, true), ladder(plain.book.bids, true));
    }
    std::filesystem::remove(path);
}

TEST(ReplayIndexTest, BadFilesAreRefusedWithTheFileAndTheFault) {
    struct Case {
        const char* name;
        std::string content;
        const char* says;
    };
    std::vector<std::uint8_t> far_away;
    recording::append_entry(far_away, 0, recording::EntryKind::Connection,
                            std::vector<std::uint8_t>{'{', '}'});
    recording::append_entry(far_away, 9'000'000'000'000'000'000ull, recording::EntryKind::Text,
                            std::vector<std::uint8_t>{'x'});
    const std::string header =
        recording::header_line({recording::VERSION, FeedProtocol::WebSocket, "ABAT", "x"});
    const Case cases[] = {
        {"text", "hello\n", "not a recording"},
        {"types", "{\"format\":1}\n", "not a recording (byte 0"},
        {"future", "{\"format\":\"quorvane-recording\",\"version\":9}\n", "version 9"},
        {"empty", header, "holds no session"},
        {"far", header + std::string(far_away.begin(), far_away.end()), "beyond any run"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = temp_path(std::string("replay_bad_") + c.name);
        std::ofstream(path, std::ios::binary) << c.content;
        auto index = ReplayIndex::build(path, "", 10);
        if (std::string(c.name) == "far") {
            // Damage after whole entries: what came before plays, and the catalog says where.
            ASSERT_TRUE(index) << index.error().text;
            ASSERT_TRUE((*index)->catalog().cut);
            EXPECT_NE((*index)->catalog().cut->find(c.says), std::string::npos);
            EXPECT_NE((*index)->catalog().cut->find("(byte "), std::string::npos);
        } else {
            ASSERT_FALSE(index);
            EXPECT_NE(index.error().text.find(path), std::string::npos) << index.error().text;
            EXPECT_NE(index.error().text.find(c.says), std::string::npos) << index.error().text;
        }
        std::filesystem::remove(path);
    }
    auto missing = ReplayIndex::build("/nonexistent/x.qvr", "", 10);
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().text.find("/nonexistent/x.qvr"), std::string::npos);
}

}  // namespace
}  // namespace quorvane::source
