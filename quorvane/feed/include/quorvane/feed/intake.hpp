#pragma once
// What every relay connection does with a message the relay sent, whichever transport carried
// it: record it, decode it, check its sequence number and keep the book honest (book_sync.hpp),
// and hand its records to the session.
#include "quorvane/core/envelope.hpp"
#include "quorvane/core/protocol.hpp"
#include "quorvane/core/recording.hpp"
#include "quorvane/feed/book_sync.hpp"
#include "quorvane/feed/channels.hpp"
#include "quorvane/feed/recorder.hpp"

#include <spdlog/spdlog.h>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace quorvane::feed {

class RelayIntake {
  public:
    // `log` is the transport's client's: decode failures are its lines. One per connection.
    // `sync` is the feed's, across its connections: a live connection calls its
    // begin_connection() first, so that its sequence starts afresh and its first rows go into an
    // empty book (a replay started part-way goes on from the sync of that point instead).
    RelayIntake(FeedProtocol transport, spdlog::logger& log, FeedSenders& senders,
                Recorder* recorder, BookSync& sync);
    ~RelayIntake();
    RelayIntake(const RelayIntake&) = delete;
    RelayIntake& operator=(const RelayIntake&) = delete;

    // A text frame: recorded; what it means is the transport's business.
    void text(std::span<const std::uint8_t> bytes);
    // A control line of the connection's set-up (the QUIC auth reply): recorded only.
    void control(std::span<const std::uint8_t> bytes);
    // The relay has accepted the connection: the link is live from here, whether data follow or
    // not (a quiet symbol over QUIC sends nothing).
    void accepted() { arrived(); }

    enum class Taken {
        Done,      // handled (or dropped as undecodable)
        Stop,      // the depth consumer has gone: the feed ends
        Dispatch,  // records are waiting for room: await dispatch()
    };
    // One envelope (a binary frame, a datagram, a stream's body). A depth row, nearly all the
    // traffic, goes into its channel at once while there is room, without a suspension; anything
    // else, or a row for a full channel, waits for dispatch().
    // `at` is the time the envelope came, for the book's count of what was lost; a replay gives
    // the recording's (by default: now).
    Taken take(recording::EntryKind kind, std::span<const std::uint8_t> bytes,
               std::optional<BookSync::Clock::time_point> at = std::nullopt);

    // Sends what take() left waiting. True when the feed must stop (a main consumer has gone).
    boost::asio::awaitable<bool> dispatch();

    // take() and, when needed, dispatch() in one: true when the feed must stop.
    boost::asio::awaitable<bool> envelope(
        recording::EntryKind kind, std::span<const std::uint8_t> bytes,
        std::optional<BookSync::Clock::time_point> at = std::nullopt);

    // What the connection is to do for the book now: ask the relay again for the symbol (its
    // subscribe line), give the connection up (no snapshot answered), or nothing; and when that
    // is next due (the transport wakes then, data or not).
    // `idle`: nothing received waits to be taken (see BookSync::due).
    BookSync::Step due(bool idle = true);
    std::optional<BookSync::Clock::time_point> next_due() const { return sync_->next_due(); }
    // The connection is subscribed: the book is emptied at once (the last connection's rows say
    // nothing of this one's). False when the depth consumer has gone.
    boost::asio::awaitable<bool> begin();
    // Whether next_due() may have moved since this was last asked (cheap: for every envelope).
    bool due_moved() {
        if (sync_->changes() == due_seen_) return false;
        due_seen_ = sync_->changes();
        return true;
    }

  private:
    void arrived();
    void publish_health(BookSync::Clock::time_point now, bool after_records);
    // Rows a side may not hold are skipped here, the first with one line per connection.
    void skipped(std::size_t rows, std::int64_t example);

    FeedProtocol transport_;
    spdlog::logger* log_;
    FeedSenders* senders_;
    Recorder* recorder_;
    BookSync* sync_;
    std::uint64_t last_seq_ = 0;
    bool live_ = false;  // reported live: something came on this connection
    std::uint64_t health_seen_ = ~std::uint64_t{0};  // the sync's changes() last published
    std::uint64_t due_seen_ = 0;
    bool published_verified_ = true;
    bool better_pending_ = false;  // a better health waits for its records to be sent
    BookSync::Clock::time_point pending_at_{};
    std::uint64_t out_of_bounds_ = 0;
    std::vector<DepthUpdate> pending_rows_;  // in order, before pending_
    std::optional<L2Message> pending_;
};

}  // namespace quorvane::feed
