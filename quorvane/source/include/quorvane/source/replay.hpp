#pragma once
// Replay: a recording as a session's source. One session of the recording (the one for the
// symbol asked, or its first) is fed into the session's channels through the same intake as the
// live relay feed that recorded it, paced by the recorded offsets and the speed, and may be
// paused, sped up, or started again at any point of it.
//
// Starting at a point needs the book, the statistics and the tape as they stood there: the
// index keeps what they were every few seconds of the recording (a few kilobytes each), so a
// start anywhere reads at most those few seconds of entries. Nothing of the recording's entries
// is held: the player reads the file as it plays.
#include "quorvane/core/book.hpp"
#include "quorvane/core/metrics.hpp"
#include "quorvane/core/recording.hpp"
#include "quorvane/core/records.hpp"
#include "quorvane/core/result.hpp"
#include "quorvane/feed/book_sync.hpp"
#include "quorvane/feed/channels.hpp"
#include "quorvane/rt/stop.hpp"
#include "quorvane/rt/task_set.hpp"
#include "quorvane/rt/watch.hpp"
#include "quorvane/source/start_feed.hpp"

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quorvane::source {

// Frames are drawn every 100 ms; the statistics of a start point are those of frames at that
// pace of the recording's own time.
inline constexpr std::uint64_t REPLAY_FRAME_US = 100'000;
inline constexpr std::uint64_t REPLAY_SNAPSHOT_EVERY_US = 10'000'000;
inline constexpr std::size_t REPLAY_TAPE_ROWS = 200;

// What the session shows at a point of the recording.
struct ReplayState {
    L2Book book{""};
    MetricsTracker metrics;
    std::deque<TradeUpdate> tape;  // the last prints, oldest first
    double total_volume = 0.0;
    double vwap = 0.0;
    CompanyInfoUpdate company;
    std::optional<LuldUpdate> luld;
    // Whether the book was the relay's there, as the live feed judged it (a gap marks it, the
    // recorded snapshot that answered the resync clears and fills it).
    feed::BookSync sync{feed::BookSync::Mode::Recorded};
    // The next frame's time, and whether the book changed since the last frame's statistics (the
    // next frame takes them then).
    std::uint64_t next_frame_us = 0;
    bool frame_pending = false;
    // Where the entries after this point begin.
    std::uint64_t position = 0;
    std::uint64_t entries_before = 0;
    std::uint64_t offset_us = 0;  // the recording's time of this point
};

class ReplayIndex {
  public:
    // Reads the recording twice: through for its catalog, then the session played (for `symbol`,
    // else the first), keeping its state every REPLAY_SNAPSHOT_EVERY_US. The statistics are those
    // of a ladder `depth` levels deep. An error names the file and the fault.
    static Result<std::shared_ptr<const ReplayIndex>> build(const std::string& path,
                                                            const std::string& symbol,
                                                            std::uint64_t depth);

    const std::string& path() const { return path_; }
    const recording::Catalog& catalog() const { return catalog_; }
    const recording::Catalog::Session& session() const { return catalog_.sessions[session_]; }
    std::size_t session_number() const { return session_; }  // from 0
    // The session's length: its last entry's time from its start.
    std::uint64_t duration_us() const;
    // The state at `at_us` of the session's own time (clamped to it): the nearest snapshot
    // before it, and the entries after the snapshot up to it.
    Result<ReplayState> state_at(std::uint64_t at_us) const;

  private:
    std::string path_;
    recording::Catalog catalog_;
    std::size_t session_ = 0;
    std::uint64_t depth_ = 10;
    std::vector<ReplayState> snapshots_;  // the first at the session's start
};

// Play, pause, speed and where the replay stands, shared by the player and whoever drives it;
// safe from any thread. Times are the session's own, from its start, in microseconds.
class ReplayControl {
  public:
    using Clock = std::chrono::steady_clock;

    ReplayControl(rt::Executor ex, double speed, bool playing, std::uint64_t duration_us);

    void play();
    void pause();
    // Within the recording's speeds; otherwise the error says the range, and nothing changed.
    Result<void> set_speed(double speed);

    bool playing() const;
    double speed() const;
    bool ended() const;
    std::uint64_t duration_us() const { return duration_us_; }
    // Where the replay stands now (between entries too, so that a clock can run smoothly).
    std::uint64_t position_us() const;

    // For the player. Changes (play, pause, speed) wake it.
    rt::WatchReceiver<std::uint64_t> changes() const;
    void start_at(std::uint64_t position_us);
    // When an entry of this time is due; nothing while paused.
    std::optional<Clock::time_point> due(std::uint64_t offset_us) const;
    void finished();

  private:
    std::uint64_t position_locked(Clock::time_point now) const;
    void bump_locked();

    const std::uint64_t duration_us_;
    mutable std::mutex mutex_;
    bool playing_;
    double speed_;
    bool ended_ = false;
    // The replay's time at base_wall_: it runs on from there at speed_ while playing.
    std::uint64_t base_us_ = 0;
    Clock::time_point base_wall_ = Clock::now();
    std::uint64_t version_ = 0;
    rt::WatchSender<std::uint64_t> changes_tx_;
    rt::WatchReceiver<std::uint64_t> changes_rx_;
};

// Starts playing the index's session from `from` (a state_at() point) into a session's fresh
// channels, until the stop. At the session's end the channels stay open and quiet, as a relay's
// would, and the control says it has ended.
// `health` hears of the book's health as the recording tells it.
FeedSession start_replay(std::shared_ptr<const ReplayIndex> index, const ReplayState& from,
                         std::shared_ptr<ReplayControl> control, rt::StopSignal stop,
                         FeedExecutors executors, feed::BookHealthPtr health = nullptr);

// The recording's time of an entry, as the book's count of what was lost reads time.
inline feed::BookSync::Clock::time_point recorded_time(std::uint64_t offset_us) {
    return feed::BookSync::Clock::time_point(std::chrono::microseconds(offset_us));
}

}  // namespace quorvane::source
