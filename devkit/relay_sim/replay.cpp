// Replay mode: a recording served to every subscriber at the pace it was recorded (times the
// speed), instead of the simulated market.
#include "impl.hpp"

#include <fstream>

namespace quorvane::relay_sim {

Result<std::shared_ptr<const Replay>> load_replay(const std::string& path, double speed,
                                                  bool loop) {
    if (!(speed > 0)) return make_error(fmt::format("Replay speed must be above 0, got {}", speed));
    std::ifstream in(path, std::ios::binary);
    if (!in) return make_error(fmt::format("Cannot replay {}: cannot open the file", path));
    auto reader = recording::Reader::open(in);
    if (!reader) return make_error(fmt::format("Cannot replay {}: {}", path, reader.error().text));
    auto replay = std::make_shared<Replay>();
    replay->path = path;
    replay->header = reader->header();
    replay->speed = speed;
    replay->loop = loop;
    for (;;) {
        auto e = reader->next();
        if (!e) {
            replay->cut = e.error().text;
            break;
        }
        if (!*e) break;
        replay->entries.push_back(std::move(**e));
    }
    sim_log().info("Replaying {}: {} {} recorded {}, {} entries, speed {}{}", path,
                   protocol_name(replay->header.transport), replay->header.symbol,
                   replay->header.start, replay->entries.size(), speed, loop ? ", looped" : "");
    if (replay->cut) {
        sim_log().warn("{}: {}; the {} whole entries before it will be replayed", path,
                       *replay->cut, replay->entries.size());
    }
    return std::shared_ptr<const Replay>(std::move(replay));
}

asio::awaitable<bool> play_replay(const Replay& replay, const SendEntry& send, Stats& stats,
                                  std::uint64_t index) {
    using clock = std::chrono::steady_clock;
    do {
        const auto start = clock::now();
        std::uint64_t played = 0;
        for (const auto& e : replay.entries) {
            if (e.kind == recording::EntryKind::Connection) continue;
            const auto due = start + std::chrono::duration_cast<clock::duration>(
                                         std::chrono::duration<double, std::micro>(
                                             static_cast<double>(e.offset_us) / replay.speed));
            if (const auto now = clock::now(); due > now) co_await sleep_for(due - now);
            const bool ok = co_await send(e);
            if (!ok) co_return false;
            if (e.kind != recording::EntryKind::Text) ++stats.data_messages;
            ++played;
        }
        if (replay.cut) {
            sim_log().warn("Replay of {} to connection {} ended after {} entries: {}", replay.path,
                           index, played, *replay.cut);
        } else {
            sim_log().info("Replay of {} to connection {} finished: {} entries", replay.path, index,
                           played);
        }
    } while (replay.loop);
    co_return true;
}

}  // namespace quorvane::relay_sim
