// Replay mode: a recording served to every subscriber at the pace it was recorded (times the
// speed), instead of the simulated market.
#include "impl.hpp"

#include <fstream>

namespace quorvane::relay_sim {

// Checks the speed and builds the catalog once, so an unusable recording is reported here and not
// in the middle of a session. The entries themselves are not kept: play_replay() opens the path
// again for each pass, so the file must stay in place and unchanged.
Result<std::shared_ptr<const Replay>> load_replay(const std::string& path, double speed,
                                                  bool loop) {
    auto checked = recording::checked_speed(speed);
    if (!checked)
        return make_error(fmt::format("Cannot replay {}: {}", path, checked.error().text));
    std::ifstream in(path, std::ios::binary);
    if (!in) return make_error(fmt::format("Cannot replay {}: cannot open the file", path));
    auto catalog = recording::catalog(in);
    if (!catalog)
        return make_error(fmt::format("Cannot replay {}: {}", path, catalog.error().text));
    auto replay = std::make_shared<Replay>();
    replay->path = path;
    replay->catalog = std::move(*catalog);
    replay->speed = speed;
    replay->loop = loop;
    const auto& c = replay->catalog;
    sim_log().info("Replaying {}: {} {} recorded {}, {} entries in {} session(s), speed {}{}", path,
                   protocol_name(c.header.transport), c.header.symbol, c.header.start, c.entries,
                   c.sessions.size(), speed, loop ? ", looped" : "");
    // Entries out of order and a cut-off end are warnings, not errors; what can be read is still
    // played.
    if (c.backward_offsets > 0) {
        sim_log().warn(
            "{}: {} entries go back in time; each is played at the time of the one "
            "before it",
            path, c.backward_offsets);
    }
    if (c.cut) {
        sim_log().warn("{}: {}; the {} whole entries before it will be replayed", path, *c.cut,
                       c.entries);
    }
    // Const from here on, so connections can read one catalog at the same time without a lock.
    return std::shared_ptr<const Replay>(std::move(replay));
}

asio::awaitable<bool> play_replay(const Replay& replay, const std::string& symbol,
                                  const SendEntry& send, Stats& stats, std::uint64_t index) {
    using clock = std::chrono::steady_clock;
    const auto* session = replay.catalog.session_for(symbol);
    if (!session) co_return true;  // a recording with no entries: nothing to play
    // session points into the catalog's own vector, so the distance from its start is the index;
    // the third session is logged as 2 + 1 = 3.
    const auto number = static_cast<std::size_t>(session - replay.catalog.sessions.data()) + 1;
    sim_log().info("Replay of {} to connection {} (asked for {}): session {} of {}, {} {}",
                   replay.path, index, symbol, number, replay.catalog.sessions.size(),
                   protocol_name(session->transport), session->symbol);
    do {
        // A stream of its own for each pass: connections replaying together share no file
        // position, and a loop begins again at the session's start.
        std::ifstream in(replay.path, std::ios::binary);
        auto reader = recording::Reader::open(in);
        if (!reader) {
            sim_log().warn("Replay of {} to connection {}: {}", replay.path, index,
                           reader.error().text);
            // Not false, which would mean that the connection was lost. After true, replay_quic()
            // holds the connection open until it closes.
            co_return true;
        }
        reader->seek(session->position, session->entries_before, session->first_offset_us);
        const auto start = clock::now();
        std::uint64_t played = 0;
        std::optional<std::string> cut;
        bool first = true;
        for (;;) {
            auto e = reader->next();
            if (!e) {
                // A read error ends this pass only; what was sent before it stands, and the log
                // below tells the two endings apart.
                cut = e.error().text;
                break;
            }
            if (!*e) break;
            const recording::Entry& entry = **e;
            // Connection entries mark where a session begins and are never passed to send.
            if (entry.kind == recording::EntryKind::Connection) {
                if (!first) break;  // the next session begins: this one is over
                first = false;
                continue;
            }
            // The session's own time, from its connection; offsets are bounded (Reader), so the
            // longest wait is a week at the slowest speed, well within the clock's range.
            const double seconds = static_cast<double>(entry.offset_us - session->first_offset_us) /
                                   1e6 / replay.speed;
            // Counted from the start of the pass, not from the previous entry, so small delays do
            // not add up. An entry 3 s into the session is due after 1.5 s at speed 2.
            const auto due = start + std::chrono::duration_cast<clock::duration>(
                                         std::chrono::duration<double>(seconds));
            // An entry already due goes out without a wait, which lets a late replay catch up.
            if (const auto now = clock::now(); due > now) co_await sleep_for(due - now);
            const bool ok = co_await send(entry);
            if (!ok) co_return false;
            // Texts stay out of the data count but do count as played, even where send skips them
            // and returns true, as the QUIC one does.
            if (entry.kind != recording::EntryKind::Text) ++stats.data_messages;
            ++played;
        }
        if (cut) {
            sim_log().warn("Replay of {} to connection {} ended after {} entries: {}", replay.path,
                           index, played, *cut);
        } else {
            sim_log().info("Replay of {} to connection {} finished: {} entries", replay.path, index,
                           played);
        }
    } while (replay.loop);
    // A looping replay does not get here; it leaves by one of the returns above.
    co_return true;
}

}  // namespace quorvane::relay_sim
