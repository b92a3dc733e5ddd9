#include "quorvane/feed/book_sync.hpp"

#include <fmt/format.h>

namespace quorvane::feed {

namespace {

// More than this share of a minute's updates lost (0.1 %, in 0.01 % steps) is loss that
// persists: the transport is not fit for the book, not a hiccup.
constexpr std::uint32_t kPersistentLoss = 10;

std::int64_t whole_seconds(BookSync::Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

std::string health_text(const BookHealth& h, FeedProtocol transport) {
    if (h.verified) return {};
    std::string text = "Book may be stale \u2014 ";
    if (h.lost == 0) {
        text += "updates out of order";
    } else if (h.persistent) {
        text += fmt::format("{} updates lost in the last minute ({}.{:02} %)", h.lost,
                            h.loss_basis_points / 100, h.loss_basis_points % 100);
    } else {
        text += fmt::format("{} update{} lost", h.lost, h.lost == 1 ? "" : "s");
    }
    if (h.resyncing) text += ", resyncing";
    if (h.persistent && transport == FeedProtocol::Quic)
        text += "; the WebSocket transport carries every update";
    return text;
}

void BookHealthReport::report(const BookHealth& health) {
    std::lock_guard lock(mutex_);
    if (last_ == health) return;
    last_ = health;
    version_.fetch_add(1, std::memory_order_release);
}

BookHealth BookHealthReport::last() const {
    std::lock_guard lock(mutex_);
    return last_;
}

Carries carries(const L2Message& m) {
    if (std::holds_alternative<msg::Depth>(m)) return Carries::Rows;
    if (std::holds_alternative<msg::Snapshot>(m)) return Carries::Snapshot;
    return Carries::Other;
}

void BookSync::begin_connection() {
    reference_ = 0;
    highest_ = 0;
    clear_pending_ = true;
    wanted_ = false;
    awaiting_ = false;
}

void BookSync::cleared() {
    ++changes_;
    clear_pending_ = false;
    verified_ = true;
    touched_ = false;
}

void BookSync::mark() {
    ++changes_;
    verified_ = false;
    // A recording holds the live feed's answer already: the next snapshot is it.
    if (mode_ == Mode::Recorded) {
        awaiting_ = true;
    } else if (!awaiting_) {
        wanted_ = true;
    }
}

void BookSync::count(Clock::time_point now, std::uint64_t received, std::uint64_t lost) {
    const std::int64_t at = whole_seconds(now);
    Second& s = minute_[static_cast<std::size_t>(at % 60)];
    if (s.at != at) s = Second{at, 0, 0};
    s.received += received;
    s.lost += lost;
}

BookSync::Verdict BookSync::take(std::uint64_t seq, Carries what, Clock::time_point now) {
    Verdict v;
    last_take_ = now;
    // A snapshot (a resync's answer) is no sign of a market that moves again: the quiet spell
    // goes on.
    if (what != Carries::Snapshot) quiet_checked_ = false;
    const std::uint64_t lost = highest_ != 0 && seq > highest_ + 1 ? seq - highest_ - 1 : 0;
    highest_ = std::max(highest_, seq);
    count(now, 1, lost);
    if (lost > 0) ++changes_;
    if (what == Carries::Snapshot) {
        // The relay's whole book as of this envelope, whether it answers a resync or not: it
        // replaces the book, and whatever was lost before it no longer matters.
        ++changes_;
        awaiting_ = false;
        wanted_ = false;
        verified_ = true;
        clear_pending_ = false;
        reference_ = seq;
        v.clear_first = touched_;  // a book emptied and not written since needs no clear
        touched_ = true;
        return v;
    }
    if (clear_pending_ && what != Carries::Other) {
        ++changes_;
        clear_pending_ = false;
        verified_ = true;
        v.clear_first = true;
    }
    if (what == Carries::Rows) touched_ = true;
    // The next one, or the same one again; anything else leaves a change missing or applied out
    // of its order.
    if (reference_ != 0 && seq != reference_ + 1 && seq != reference_) mark();
    reference_ = seq;
    return v;
}

std::uint64_t BookSync::lost_in_minute(Clock::time_point now) const {
    const std::int64_t at = whole_seconds(now);
    std::uint64_t lost = 0;
    for (const auto& s : minute_) {
        if (s.at >= 0 && at - s.at < 60) lost += s.lost;
    }
    return lost;
}

bool BookSync::quiet_after_loss(Clock::time_point now) const {
    return verified_ && !wanted_ && !awaiting_ && !quiet_checked_ && last_take_ &&
           now - *last_take_ >= timing_.quiet_after && lost_in_minute(now) > 0;
}

BookSync::Step BookSync::due(Clock::time_point now, bool idle) {
    if (mode_ == Mode::Recorded) return Step::None;
    if (quiet_after_loss(now)) {
        // What was lost last may have left no gap: the book is not known to be the relay's.
        quiet_checked_ = true;
        mark();
    } else if (!quiet_checked_ && last_take_ && now - *last_take_ >= timing_.quiet_after) {
        quiet_checked_ = true;  // quiet on a clean link: nothing to look at this spell
    }
    // The answer may be what the feed has not read yet: the wait is over only when idle.
    if (awaiting_ && idle && now - *asked_at_ >= timing_.snapshot_wait) {
        ++changes_;
        awaiting_ = false;
        return Step::Reconnect;
    }
    if (wanted_ && !awaiting_ && (!asked_at_ || now - *asked_at_ >= timing_.resync_every)) {
        ++changes_;
        wanted_ = false;
        awaiting_ = true;
        asked_at_ = now;
        return Step::Resync;
    }
    return Step::None;
}

std::optional<BookSync::Clock::time_point> BookSync::next_due() const {
    if (mode_ == Mode::Recorded) return std::nullopt;
    if (awaiting_) return *asked_at_ + timing_.snapshot_wait;
    if (wanted_) return asked_at_ ? *asked_at_ + timing_.resync_every : Clock::time_point::min();
    // A link that lost updates lately is looked at again once it falls quiet (judged at that
    // time: a loss that has left the minute by then asks nothing).
    if (verified_ && !quiet_checked_ && last_take_) {
        const auto quiet = *last_take_ + timing_.quiet_after;
        if (lost_in_minute(quiet) > 0) return quiet;
    }
    return std::nullopt;
}

BookHealth BookSync::health(Clock::time_point now) const {
    BookHealth h;
    h.verified = verified_;
    h.resyncing = !verified_ && (wanted_ || awaiting_);
    const std::int64_t at = whole_seconds(now);
    std::uint64_t received = 0;
    for (const auto& s : minute_) {
        if (s.at >= 0 && at - s.at < 60) received += s.received;
    }
    h.lost = lost_in_minute(now);
    const std::uint64_t all = received + h.lost;
    if (all > 0)
        h.loss_basis_points = static_cast<std::uint32_t>((h.lost * 10'000 + all / 2) / all);
    h.persistent = h.loss_basis_points > kPersistentLoss;
    return h;
}

}  // namespace quorvane::feed
