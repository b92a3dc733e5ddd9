/*
 * Turns the bytes of one relay connection into records on the feed's channels, recording them raw
 * on the way and reporting the link's state and the book's health. take() never suspends: it
 * decodes an envelope, lets BookSync judge its sequence number, and puts depth rows straight into
 * the channel while there is room. What does not fit, and every message other than a single depth
 * row, stays in pending_rows_ and pending_ for dispatch(), which awaits the sends. After
 * Taken::Dispatch, dispatch() must run before the next take(), which would otherwise replace the
 * pending message.
 */
#include "quorvane/feed/intake.hpp"

#include "quorvane/core/book.hpp"
#include "quorvane/core/text.hpp"
#include "quorvane/feed/dispatch.hpp"
#include "quorvane/feed/sequence.hpp"

#include <algorithm>

namespace quorvane::feed {

namespace {

// The line an undecodable envelope gets, by what carried it.
const char* decode_failure_line(recording::EntryKind kind) {
    switch (kind) {
        case recording::EntryKind::Datagram:
            return "Failed to decode QUIC datagram: {}";
        case recording::EntryKind::Stream:
            return "Failed to decode QUIC stream payload: {}";
        default:
            return "Failed to decode msgpack L2 message: {}";
    }
}

}  // namespace

RelayIntake::RelayIntake(FeedProtocol transport, spdlog::logger& log, FeedSenders& senders,
                         Recorder* recorder, BookSync& sync)
    : transport_(transport), log_(&log), senders_(&senders), recorder_(recorder), sync_(&sync) {}

RelayIntake::~RelayIntake() {
    // A count of one needs no summary, as skipped() has already warned of that row.
    if (out_of_bounds_ > 1) {
        log_->warn("{} depth rows outside positions 0 to {} were skipped on this connection",
                   out_of_bounds_, MAX_BOOK_POSITION);
    }
}

// Anything the relay sends shows that the link works, keep-alives too.
void RelayIntake::arrived() {
    if (live_) return;
    live_ = true;
    if (senders_->link) {
        const auto health = sync_->health(BookSync::Clock::now());
        senders_->link->report(
            LinkState{LinkState::Kind::Live, health_text(health, transport_), std::nullopt});
    }
}

// The book's health, to the page with the frames and in the link's detail, whenever it changed.
// Worse news goes out before the records it is about, better news only once they are in the depth
// channel (`after_records`): the depth task reads the health before and after it takes what is
// queued and draws a frame under the worse of the two, so no frame shows rows the mark should
// cover, nor drops the mark while a stale book is still on its way out.
void RelayIntake::publish_health(BookSync::Clock::time_point now, bool after_records) {
    if (sync_->changes() == health_seen_) return;
    const BookHealth health = sync_->health(now);
    // health_seen_ stays behind here on purpose: the later call with after_records set must still
    // find a change to publish.
    if (health.verified && !published_verified_ && !after_records) {
        better_pending_ = true;
        return;
    }
    health_seen_ = sync_->changes();
    better_pending_ = false;
    published_verified_ = health.verified;
    if (senders_->health) senders_->health->report(health);
    if (live_ && senders_->link) {
        senders_->link->report(
            LinkState{LinkState::Kind::Live, health_text(health, transport_), std::nullopt});
    }
}

// Counts rows left out of the book; only the first call with any rows logs, so a relay that keeps
// sending bad positions cannot flood the log.
void RelayIntake::skipped(std::size_t rows, std::int64_t example) {
    if (rows == 0) return;
    if (out_of_bounds_ == 0) {
        log_->warn(
            "Depth row at position {} skipped: a side holds positions 0 to {} (said once per "
            "connection)",
            example, MAX_BOOK_POSITION);
    }
    out_of_bounds_ += rows;
}

void RelayIntake::text(std::span<const std::uint8_t> bytes) {
    arrived();
    if (recorder_) recorder_->add(recording::EntryKind::Text, bytes);
}

// Recorded as text like the above, but without arrived(): these bytes do not turn the link live.
void RelayIntake::control(std::span<const std::uint8_t> bytes) {
    if (recorder_) recorder_->add(recording::EntryKind::Text, bytes);
}

BookSync::Step RelayIntake::due(bool idle) {
    const auto now = BookSync::Clock::now();
    const auto step = sync_->due(now, idle);
    // Better news may go out here only when no record of the last envelope is still waiting for
    // dispatch().
    publish_health(now, pending_rows_.empty() && !pending_);
    return step;
}

// Empties the book through the depth channel and tells BookSync so. Returns true when the clear
// was sent, the opposite sense to dispatch() and envelope(), where true means stop.
boost::asio::awaitable<bool> RelayIntake::begin() {
    sync_->cleared();
    DepthUpdate clear = DepthUpdate::clear();
    const bool sent = co_await senders_->depth.send(std::move(clear));
    publish_health(BookSync::Clock::now(), true);
    co_return sent;
}

RelayIntake::Taken RelayIntake::take(recording::EntryKind kind, std::span<const std::uint8_t> bytes,
                                     std::optional<BookSync::Clock::time_point> at) {
    arrived();
    if (recorder_) recorder_->add(kind, bytes);
    auto env = decode_envelope(bytes);
    // The bytes are recorded by now, but BookSync never sees this envelope's number. If 6 was
    // taken, 7 fails to decode and 8 arrives, take() in BookSync counts one update lost.
    if (!env) {
        log_->debug(fmt::runtime(decode_failure_line(kind)), log_text(env.error().text));
        return Taken::Done;
    }
    track_sequence(env->seq, last_seq_, transport_);
    // A caller may pass the time to judge by; without one it is the present.
    const auto now = at.value_or(BookSync::Clock::now());
    pending_at_ = now;
    const BookSync::Verdict verdict = sync_->take(env->seq, carries(env->message), now);
    publish_health(now, false);

    // The book's records of this envelope, in order: the clear first when there is one.
    bool closed = false;
    // Keeps the rows in order: once one row finds the channel full, each later row of this
    // envelope queues behind it, even if room appears meanwhile.
    const auto put = [&](DepthUpdate&& row) {
        if (pending_rows_.empty()) {
            switch (senders_->depth.try_send_keep(row)) {
                case rt::Sender<DepthUpdate>::TrySend::Sent:
                    return;
                case rt::Sender<DepthUpdate>::TrySend::Closed:
                    closed = true;
                    return;
                case rt::Sender<DepthUpdate>::TrySend::Full:
                    break;
            }
        }
        pending_rows_.push_back(std::move(row));
    };
    if (verdict.clear_first) put(DepthUpdate::clear());
    if (auto* d = std::get_if<msg::Depth>(&env->message)) {
        if (in_book_bounds(d->position)) {
            put(to_record(std::move(*d)));
        } else {
            // The row is dropped, but its sequence number has been counted and a clear that was
            // due has still gone out.
            skipped(1, d->position);
        }
    } else {
        if (auto* s = std::get_if<msg::Snapshot>(&env->message)) {
            for (auto* rows : {&s->bids, &s->asks}) {
                // Moves the rows in bounds to the front without changing their order, so the rest
                // can be cut off in one piece. Of three rows with the second out of bounds, the
                // first and third stay and skipped() gets 1.
                const auto out = std::stable_partition(
                    rows->begin(), rows->end(),
                    [](const SnapshotEntry& r) { return in_book_bounds(r.position); });
                if (out != rows->end())
                    skipped(static_cast<std::size_t>(rows->end() - out), out->position);
                rows->erase(out, rows->end());
            }
        }
        pending_ = std::move(env->message);
    }
    if (closed) return Taken::Stop;
    if (!pending_rows_.empty() || pending_) return Taken::Dispatch;
    // All the records are in the channel already, so better news held back above can go out
    // without a dispatch().
    if (better_pending_) publish_health(now, true);
    return Taken::Done;
}

// Sends what take() left behind: the rows first, then the message, since a clear among the rows
// must come before the snapshot it makes way for. Returns true when the feed should stop.
boost::asio::awaitable<bool> RelayIntake::dispatch() {
    std::vector<DepthUpdate> rows = std::move(pending_rows_);
    pending_rows_.clear();
    for (auto& row : rows) {
        const bool sent = co_await senders_->depth.send(std::move(row));
        if (!sent) co_return true;
    }
    bool stop = false;
    if (pending_) {
        L2Message m = std::move(*pending_);
        // A moved-from optional still holds a value; without the reset the next take() would ask
        // for a dispatch of an emptied message.
        pending_.reset();
        stop = co_await dispatch_l2_message(std::move(m), *senders_);
    }
    // Judged at the envelope's own time, which may be one the caller passed, not at the time the
    // sends finished.
    if (better_pending_) publish_health(pending_at_, true);
    co_return stop;
}

boost::asio::awaitable<bool> RelayIntake::envelope(recording::EntryKind kind,
                                                   std::span<const std::uint8_t> bytes,
                                                   std::optional<BookSync::Clock::time_point> at) {
    const Taken taken = take(kind, bytes, at);
    if (taken != Taken::Dispatch) co_return taken == Taken::Stop;
    const bool stop = co_await dispatch();
    co_return stop;
}

}  // namespace quorvane::feed
