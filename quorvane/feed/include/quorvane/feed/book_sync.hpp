#pragma once
// Whether the book a relay feed has built is the relay's, and what to do when it may not be.
//
// Over QUIC the relay's envelopes travel in datagrams, and a datagram lost is a row change lost:
// from then on the book may show a wrong size or a price level that is long gone, and nothing
// would ever mend it. A gap in the sequence numbers (or an envelope that comes late, applied out
// of order) marks the book as unverified at once; the feed then asks the relay for the symbol
// again, and the snapshot that answers clears the book and fills it afresh (every snapshot does:
// it is the relay's whole book). No snapshot within the wait, and the connection is made again.
// While gaps keep coming, a resync is asked for at most every `resync_every`, and the mark stays
// up.
//
// A lost update leaves a gap only once a later one comes: the last updates before the market goes
// quiet can be lost unseen. So a feed that has lost updates in the last minute and then falls
// quiet for `quiet_after` marks its book and asks again, once per quiet spell; a clean link never
// does.
//
// A recording plays the same way: what the live feed received after its resync is in the file,
// and a recorded snapshot replaces the book as the live one did.
//
// Synchronous and copyable: the replay keeps one in each of its start points.
#include "quorvane/core/envelope.hpp"
#include "quorvane/core/protocol.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace quorvane::feed {

// How the book stands against the relay's, as the page and get_state show it.
struct BookHealth {
    bool verified = true;    // nothing is known to be missing since the book was last filled
    bool resyncing = false;  // a fresh snapshot is asked for, or will be at the next chance
    std::uint64_t lost = 0;  // updates lost in the last minute
    std::uint32_t loss_basis_points = 0;  // share of the last minute's updates, in 0.01 % steps
    bool persistent = false;              // more than 0.1 % lost over the last minute
    bool operator==(const BookHealth&) const = default;
};

// "Book may be stale — 3 updates lost, resyncing"; over QUIC with persistent loss, the rate and
// that the WebSocket transport carries every update. Empty for a verified book.
std::string health_text(const BookHealth& health, FeedProtocol transport);

// Where a session's feed reports the book's health; the session's depth task reads it with
// each frame. Safe from any thread.
class BookHealthReport {
  public:
    explicit BookHealthReport(FeedProtocol transport) : transport_(transport) {}
    void report(const BookHealth& health);
    BookHealth last() const;
    FeedProtocol transport() const { return transport_; }
    // Rises with every change: the depth task draws a frame for a change of health alone.
    std::uint64_t version() const { return version_.load(std::memory_order_acquire); }

  private:
    const FeedProtocol transport_;
    mutable std::mutex mutex_;
    BookHealth last_;
    std::atomic<std::uint64_t> version_{0};
};

using BookHealthPtr = std::shared_ptr<BookHealthReport>;

// What an envelope carries for the book.
enum class Carries { Rows, Snapshot, Other };
Carries carries(const L2Message& m);

// How long a resync's snapshot may take, and how often one is asked for while gaps keep coming.
struct ResyncTiming {
    std::chrono::steady_clock::duration snapshot_wait = std::chrono::seconds(2);
    std::chrono::steady_clock::duration resync_every = std::chrono::seconds(5);
    std::chrono::steady_clock::duration quiet_after = std::chrono::milliseconds(500);
};

class BookSync {
  public:
    using Clock = std::chrono::steady_clock;
    // Live: resyncs are asked for, and a missing answer ends the connection. Recorded: the
    // answers are in the recording, and nothing is asked.
    enum class Mode { Live, Recorded };
    using Timing = ResyncTiming;

    explicit BookSync(Mode mode, Timing timing = {}) : mode_(mode), timing_(timing) {}

    // A new connection: its sequence starts afresh, and the first rows it brings go into an
    // empty book (the last connection's rows say nothing of this one's).
    void begin_connection();
    // The feed has emptied the book itself, before any row of the connection came.
    void cleared();

    struct Verdict {
        bool clear_first = false;  // the book is emptied before this envelope's rows
    };
    Verdict take(std::uint64_t seq, Carries what, Clock::time_point now);

    // What the live feed is to do now: ask again for the symbol, give up on the connection (no
    // snapshot came), or nothing. `idle`: the feed has nothing received waiting to be taken (the
    // answer may be among what waits); the connection is given up only then.
    enum class Step { None, Resync, Reconnect };
    Step due(Clock::time_point now, bool idle = true);
    // When due() next has something to do, if it will.
    std::optional<Clock::time_point> next_due() const;

    BookHealth health(Clock::time_point now) const;
    // Rises whenever the health may have changed (a mark, a resync, a loss counted).
    std::uint64_t changes() const { return changes_; }

  private:
    void mark();
    void count(Clock::time_point now, std::uint64_t received, std::uint64_t lost);
    std::uint64_t lost_in_minute(Clock::time_point now) const;
    bool quiet_after_loss(Clock::time_point now) const;

    Mode mode_;
    Timing timing_;
    std::uint64_t reference_ = 0;  // the last seq taken; 0 after a connection began
    std::uint64_t highest_ = 0;    // for counting what is lost, whatever order things came in
    bool clear_pending_ = false;
    bool touched_ = true;  // rows may have been written since the book was last emptied
    bool verified_ = true;
    bool wanted_ = false;    // a resync is owed
    bool awaiting_ = false;  // one was asked for; its snapshot has not come
    std::optional<Clock::time_point> asked_at_;
    std::optional<Clock::time_point> last_take_;
    bool quiet_checked_ = false;  // this quiet spell has had its resync
    std::uint64_t changes_ = 0;
    // The last minute, a second a slot: updates received and lost.
    struct Second {
        std::int64_t at = -1;  // whole seconds of the clock
        std::uint64_t received = 0;
        std::uint64_t lost = 0;
    };
    std::array<Second, 60> minute_{};
};

}  // namespace quorvane::feed
