// The replay's player: the session's entries from a point on, at the recorded pace times the
// speed, into the session's channels through the live feed's own intake.
#include "quorvane/core/log.hpp"
#include "quorvane/feed/intake.hpp"
#include "quorvane/rt/deadline.hpp"
#include "quorvane/source/replay.hpp"

#include <fstream>

namespace quorvane::source {

namespace asio = boost::asio;

namespace {

spdlog::logger& replay_log() {
    // The static reference makes the lookup happen once, on the first call.
    static spdlog::logger& l = log::target("quorvane::replay");
    return l;
}

}  // namespace

ReplayControl::ReplayControl(rt::Executor ex, double speed, bool playing, std::uint64_t duration_us)
    : duration_us_(duration_us),
      playing_(playing),
      speed_(speed),
      changes_tx_(rt::watch<std::uint64_t>(ex, 0).first),
      changes_rx_(changes_tx_.subscribe()) {}

// The caller holds mutex_. While playing, the position is base_us_ plus the wall time since
// base_wall_ times the speed: a base of 2,000,000 and 1.5 s run at 2x give 5,000,000. Paused or
// ended, it stays at base_us_; it never passes duration_us_.
std::uint64_t ReplayControl::position_locked(Clock::time_point now) const {
    if (!playing_ || ended_) return std::min(base_us_, duration_us_);
    const double ran = std::chrono::duration<double, std::micro>(now - base_wall_).count() * speed_;
    return std::min(duration_us_, base_us_ + static_cast<std::uint64_t>(std::max(0.0, ran)));
}

// Runs with mutex_ held, so the numbers go out in order. Each differs from the last and tells a
// waiting player to work out its due time again.
void ReplayControl::bump_locked() {
    changes_tx_.send(++version_);
}

void ReplayControl::play() {
    std::lock_guard lock(mutex_);
    if (playing_ || ended_) return;
    // Restarting the wall clock here keeps the time spent paused out of the position.
    base_wall_ = Clock::now();
    playing_ = true;
    bump_locked();
}

void ReplayControl::pause() {
    std::lock_guard lock(mutex_);
    if (!playing_) return;
    // The position has to be taken while playing_ is still true; afterwards position_locked would
    // give back the old base and the run since then would be lost.
    base_us_ = position_locked(Clock::now());
    playing_ = false;
    bump_locked();
}

Result<void> ReplayControl::set_speed(double speed) {
    if (auto checked = recording::checked_speed(speed); !checked) return checked.error();
    std::lock_guard lock(mutex_);
    const auto now = Clock::now();
    // The stretch already played is settled at the old speed first. Otherwise, after 10 s at 1x, a
    // change to 2x would make the position jump from 10 s to 20 s.
    base_us_ = position_locked(now);
    base_wall_ = now;
    speed_ = speed;
    bump_locked();
    return {};
}

bool ReplayControl::playing() const {
    std::lock_guard lock(mutex_);
    return playing_ && !ended_;
}

double ReplayControl::speed() const {
    std::lock_guard lock(mutex_);
    return speed_;
}

bool ReplayControl::ended() const {
    std::lock_guard lock(mutex_);
    return ended_;
}

std::uint64_t ReplayControl::position_us() const {
    std::lock_guard lock(mutex_);
    return position_locked(Clock::now());
}

rt::WatchReceiver<std::uint64_t> ReplayControl::changes() const {
    std::lock_guard lock(mutex_);
    return changes_rx_;
}

void ReplayControl::start_at(std::uint64_t position_us) {
    std::lock_guard lock(mutex_);
    base_us_ = std::min(position_us, duration_us_);
    base_wall_ = Clock::now();
    // playing_ is left as it is, so a control made paused waits at this position until play().
    ended_ = false;
    bump_locked();
}

std::optional<ReplayControl::Clock::time_point> ReplayControl::due(std::uint64_t offset_us) const {
    std::lock_guard lock(mutex_);
    if (!playing_) return std::nullopt;
    // Entries at or behind the base are due at once; this also keeps the unsigned subtraction
    // below from wrapping.
    if (offset_us <= base_us_) return base_wall_;
    // Offsets are bounded (a week) and speeds at least 0.1: the wait fits the clock with room.
    const double wait_us = static_cast<double>(offset_us - base_us_) / speed_;
    // With a base of 1,000,000, an offset of 3,000,000 at 4x is due 0.5 s after base_wall_.
    return base_wall_ + std::chrono::duration_cast<Clock::duration>(
                            std::chrono::duration<double, std::micro>(wait_us));
}

void ReplayControl::finished() {
    std::lock_guard lock(mutex_);
    base_us_ = duration_us_;
    ended_ = true;
    bump_locked();
}

namespace {

// The parameters are taken by value because the coroutine outlives the call that starts it.
asio::awaitable<void> play(std::shared_ptr<const ReplayIndex> index, ReplayState from,
                           std::shared_ptr<ReplayControl> control, FeedSenders senders,
                           rt::StopSignal stop) {
    const auto& session = index->session();
    std::ifstream in(index->path(), std::ios::binary);
    auto reader = recording::Reader::open(in);
    if (!reader) {
        replay_log().error("Replay of {}: {}", index->path(), reader.error().text);
        // A recording that can't be opened still leaves a session that is ended but open, quiet
        // until the stop.
        control->finished();
        co_await stop.until_requested();
        co_return;
    }
    reader->seek(from.position, from.entries_before, from.offset_us);
    feed::BookSync sync = from.sync;
    feed::RelayIntake intake(session.transport, replay_log(), senders, nullptr, sync);
    // The control counts from the session's start, the recording from its own, hence the
    // subtraction. Its clock starts only after the seek, so setting up uses no playing time.
    control->start_at(from.offset_us - session.first_offset_us);
    replay_log().info("Replaying {} ({} {}, session {} of {}) from {:.1f} s at {}x", index->path(),
                      protocol_name(session.transport), session.symbol, index->session_number() + 1,
                      index->catalog().sessions.size(),
                      static_cast<double>(from.offset_us - session.first_offset_us) / 1e6,
                      control->speed());
    auto changes = control->changes();
    // Starting at the session's own position, the first entry read is its Connection, which must
    // not be taken for the next session's.
    bool first = from.position == session.position;
    for (;;) {
        auto e = reader->next();
        if (!e) replay_log().warn("Replay of {} ended early: {}", index->path(), e.error().text);
        if (!e || !*e) break;
        const auto& entry = **e;
        if (entry.kind == recording::EntryKind::Connection) {
            if (!first) break;  // the next session's: this one is over
            first = false;
            continue;
        }
        first = false;
        const std::uint64_t at = entry.offset_us - session.first_offset_us;
        // Each wake-up only leads back to a fresh due time, as the speed may have changed: an
        // entry 3 s away at 1x is 1.5 s away once the speed is 2x.
        for (;;) {
            if (stop.requested()) co_return;
            const auto due = control->due(at);
            if (due && *due <= ReplayControl::Clock::now()) break;
            // Paused, or early: until a change (play, pause, speed), the entry's time, or the stop.
            if (due) {
                co_await stop.race(
                    rt::race(rt::Bias::Priority, changes.changed(), rt::sleep_until(*due)));
            } else {
                co_await stop.race(changes.changed());
            }
        }
        if (entry.kind == recording::EntryKind::Text) {
            intake.text(entry.payload);
            continue;
        }
        // The intake gets the time from the entry's offset in the whole recording, not from the
        // session-relative one used for pacing.
        const bool gone =
            co_await intake.envelope(entry.kind, entry.payload, recorded_time(entry.offset_us));
        if (gone) co_return;  // the session went
    }
    control->finished();
    replay_log().info("Replay of {} ended", index->path());
    // As a relay at the end of its stream: open and quiet until the session stops.
    co_await stop.until_requested();
}

}  // namespace

FeedSession start_replay(std::shared_ptr<const ReplayIndex> index, const ReplayState& from,
                         std::shared_ptr<ReplayControl> control, rt::StopSignal stop,
                         FeedExecutors executors, feed::BookHealthPtr health) {
    auto made = make_feed_channels(executors.channels);
    // The health handle must be set before the senders move into the task; the caller keeps only
    // the receivers.
    made.first.health = std::move(health);
    FeedSession session;
    session.receivers = std::move(made.second);
    session.tasks.spawn(
        executors.net,
        play(std::move(index), from, std::move(control), std::move(made.first), std::move(stop)),
        "replay");
    return session;
}

}  // namespace quorvane::source
