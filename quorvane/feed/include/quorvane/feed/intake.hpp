#pragma once
// What every relay connection does with a message the relay sent, whichever transport carried
// it: record it, decode it, check its sequence number, and hand its records to the session.
#include "quorvane/core/envelope.hpp"
#include "quorvane/core/protocol.hpp"
#include "quorvane/core/recording.hpp"
#include "quorvane/feed/channels.hpp"
#include "quorvane/feed/recorder.hpp"

#include <spdlog/spdlog.h>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <span>

namespace quorvane::feed {

class RelayIntake {
  public:
    // `log` is the transport's client's: decode failures are its lines. Per connection: a new
    // connection starts its sequence afresh.
    RelayIntake(FeedProtocol transport, spdlog::logger& log, FeedSenders& senders,
                Recorder* recorder);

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
    Taken take(recording::EntryKind kind, std::span<const std::uint8_t> bytes);

    // Sends what take() left waiting. True when the feed must stop (a main consumer has gone).
    boost::asio::awaitable<bool> dispatch();

    // take() and, when needed, dispatch() in one: true when the feed must stop.
    boost::asio::awaitable<bool> envelope(recording::EntryKind kind,
                                          std::span<const std::uint8_t> bytes);

  private:
    void arrived();

    FeedProtocol transport_;
    spdlog::logger* log_;
    FeedSenders* senders_;
    Recorder* recorder_;
    std::uint64_t last_seq_ = 0;
    bool live_ = false;  // reported live: something came on this connection
    std::optional<L2Message> pending_;
    std::optional<DepthUpdate> pending_row_;
};

}  // namespace quorvane::feed
