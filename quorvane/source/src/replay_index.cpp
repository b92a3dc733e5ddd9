// The replay's index: one pass over the session played, keeping its state every few seconds.
#include "quorvane/core/envelope.hpp"
#include "quorvane/feed/dispatch.hpp"
#include "quorvane/source/replay.hpp"

#include <fmt/format.h>

#include <fstream>
#include <type_traits>

namespace quorvane::source {

namespace {

std::int64_t shown_total(const BookRows& rows, std::uint64_t depth, bool descending) {
    return displayed_total(L2Book::aggregate(rows, depth, descending));
}

// The session's state as the pipeline would build it, entry by entry: the book from every row,
// the statistics once per frame in which the book changed, the last prints, volume, the rest.
class Player {
  public:
    Player(ReplayState& state, std::uint64_t depth) : s_(state), depth_(depth) {}

    // Frames that were due before `offset_us`.
    void frames_until(std::uint64_t offset_us) {
        if (offset_us < s_.next_frame_us) return;
        if (s_.frame_pending) {
            update_frame(s_.metrics, shown_total(s_.book.bids, depth_, true),
                         shown_total(s_.book.asks, depth_, false), s_.book.best_bid());
            s_.frame_pending = false;
        }
        // Quiet spells draw nothing: the next frame is the first tick after this entry.
        s_.next_frame_us = offset_us - (offset_us % REPLAY_FRAME_US) + REPLAY_FRAME_US;
    }

    // As the live feed's intake takes it: the sequence judged, the book emptied before the rows
    // of a resync's answer, rows outside the book's positions skipped.
    void take(const recording::Entry& e) {
        if (e.kind == recording::EntryKind::Text || e.kind == recording::EntryKind::Connection)
            return;
        auto env = decode_envelope(e.payload);
        if (!env) return;  // the live feed drops it too
        const auto verdict =
            s_.sync.take(env->seq, feed::carries(env->message), recorded_time(e.offset_us));
        if (verdict.clear_first) {
            apply_update(s_.book, DepthUpdate::clear());
            s_.frame_pending = true;
        }
        std::visit([this](auto&& m) { apply(std::move(m)); }, std::move(env->message));
    }

  private:
    void apply(msg::Depth&& m) {
        if (!in_book_bounds(m.position)) return;
        apply_update(s_.book, to_record(std::move(m)));
        s_.frame_pending = true;
    }
    void apply(msg::Trade&& m) {
        s_.tape.push_back(to_record(std::move(m)));
        if (s_.tape.size() > REPLAY_TAPE_ROWS) s_.tape.pop_front();
    }
    void apply(msg::RtVolume&& m) {
        const auto v = to_record(m);
        if (v.total_volume > 0.0) s_.total_volume = v.total_volume;
        if (v.vwap > 0.0) s_.vwap = v.vwap;
    }
    void apply(msg::ContractInfo&& m) { s_.company = to_record(std::move(m)); }
    void apply(msg::Snapshot&& m) {
        for (auto* rows : {&m.bids, &m.asks}) {
            for (auto& row : *rows) {
                if (in_book_bounds(row.position)) apply_update(s_.book, to_record(std::move(row)));
            }
        }
        s_.frame_pending = true;
    }
    void apply(msg::DepthStatus&&) {}
    void apply(msg::Luld&& m) { s_.luld = luld::from_message(m); }

    ReplayState& s_;
    std::uint64_t depth_;
};

}  // namespace

Result<std::shared_ptr<const ReplayIndex>> ReplayIndex::build(const std::string& path,
                                                              const std::string& symbol,
                                                              std::uint64_t depth) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return make_error(fmt::format("Cannot open {}: no such file, or not readable", path));
    auto catalog = recording::catalog(in);
    if (!catalog) return make_error(fmt::format("Cannot open {}: {}", path, catalog.error().text));
    if (catalog->sessions.empty())
        return make_error(fmt::format("Cannot open {}: the recording holds no session", path));
    auto index = std::shared_ptr<ReplayIndex>(new ReplayIndex());
    index->path_ = path;
    index->depth_ = depth;
    index->catalog_ = std::move(*catalog);
    const auto* session = index->catalog_.session_for(symbol);
    index->session_ = static_cast<std::size_t>(session - index->catalog_.sessions.data());

    in.clear();
    in.seekg(0);
    auto reader = recording::Reader::open(in);
    if (!reader) return make_error(fmt::format("Cannot open {}: {}", path, reader.error().text));
    reader->seek(session->position, session->entries_before, session->first_offset_us);
    ReplayState state;
    state.book = L2Book(session->symbol);
    state.sync.begin_connection();
    state.next_frame_us = session->first_offset_us + REPLAY_FRAME_US;
    Player player(state, depth);
    std::uint64_t next_snapshot = session->first_offset_us;
    bool first = true;
    for (;;) {
        const auto position = reader->position();
        const auto before = reader->entries_read();
        auto e = reader->next();
        if (!e || !*e) break;  // a cut was found by the catalog already: play up to it
        const auto& entry = **e;
        if (entry.kind == recording::EntryKind::Connection && !first) break;
        player.frames_until(entry.offset_us);
        if (entry.offset_us >= next_snapshot) {
            state.position = position;
            state.entries_before = before;
            state.offset_us = entry.offset_us;
            index->snapshots_.push_back(state);
            next_snapshot = entry.offset_us + REPLAY_SNAPSHOT_EVERY_US;
        }
        first = false;
        player.take(entry);
    }
    return std::shared_ptr<const ReplayIndex>(std::move(index));
}

std::uint64_t ReplayIndex::duration_us() const {
    const auto& s = session();
    return s.last_offset_us - s.first_offset_us;
}

Result<ReplayState> ReplayIndex::state_at(std::uint64_t at_us) const {
    const auto& session = this->session();
    const std::uint64_t target = session.first_offset_us + std::min(at_us, duration_us());
    // The last snapshot at or before the target (there is always one at the start).
    auto it =
        std::upper_bound(snapshots_.begin(), snapshots_.end(), target,
                         [](std::uint64_t t, const ReplayState& s) { return t < s.offset_us; });
    ReplayState state = it == snapshots_.begin() ? snapshots_.front() : *std::prev(it);
    std::ifstream in(path_, std::ios::binary);
    auto reader = recording::Reader::open(in);
    if (!reader) return make_error(fmt::format("Cannot open {}: {}", path_, reader.error().text));
    reader->seek(state.position, state.entries_before, state.offset_us);
    Player player(state, depth_);
    bool first = state.position == session.position;
    for (;;) {
        const auto position = reader->position();
        const auto before = reader->entries_read();
        auto e = reader->next();
        if (!e || !*e) break;
        const auto& entry = **e;
        if ((entry.kind == recording::EntryKind::Connection && !first) ||
            entry.offset_us > target) {
            // Not taken: playing goes on from this entry.
            state.position = position;
            state.entries_before = before;
            break;
        }
        first = false;
        player.frames_until(entry.offset_us);
        player.take(entry);
        state.position = reader->position();
        state.entries_before = reader->entries_read();
    }
    state.offset_us = target;
    return state;
}

}  // namespace quorvane::source
