#include "quorvane/feed/intake.hpp"

#include "quorvane/core/text.hpp"
#include "quorvane/feed/dispatch.hpp"
#include "quorvane/feed/sequence.hpp"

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
                         Recorder* recorder)
    : transport_(transport), log_(&log), senders_(&senders), recorder_(recorder) {}

// Anything the relay sends shows that the link works, keep-alives too.
void RelayIntake::arrived() {
    if (live_) return;
    live_ = true;
    if (senders_->link) senders_->link->report(LinkState::Kind::Live);
}

void RelayIntake::text(std::span<const std::uint8_t> bytes) {
    arrived();
    if (recorder_) recorder_->add(recording::EntryKind::Text, bytes);
}

void RelayIntake::control(std::span<const std::uint8_t> bytes) {
    if (recorder_) recorder_->add(recording::EntryKind::Text, bytes);
}

RelayIntake::Taken RelayIntake::take(recording::EntryKind kind,
                                     std::span<const std::uint8_t> bytes) {
    arrived();
    if (recorder_) recorder_->add(kind, bytes);
    auto env = decode_envelope(bytes);
    if (!env) {
        log_->debug(fmt::runtime(decode_failure_line(kind)), log_text(env.error().text));
        return Taken::Done;
    }
    track_sequence(env->seq, last_seq_, transport_);
    auto* d = std::get_if<msg::Depth>(&env->message);
    if (!d) {
        pending_ = std::move(env->message);
        return Taken::Dispatch;
    }
    DepthUpdate u = to_record(std::move(*d));
    switch (senders_->depth.try_send_keep(u)) {
        case rt::Sender<DepthUpdate>::TrySend::Sent:
            return Taken::Done;
        case rt::Sender<DepthUpdate>::TrySend::Closed:
            return Taken::Stop;
        case rt::Sender<DepthUpdate>::TrySend::Full:
            break;
    }
    pending_row_ = std::move(u);
    return Taken::Dispatch;
}

boost::asio::awaitable<bool> RelayIntake::dispatch() {
    if (pending_row_) {
        DepthUpdate u = std::move(*pending_row_);
        pending_row_.reset();
        const bool sent = co_await senders_->depth.send(std::move(u));
        co_return !sent;
    }
    if (!pending_) co_return false;
    L2Message m = std::move(*pending_);
    pending_.reset();
    co_return co_await dispatch_l2_message(std::move(m), *senders_);
}

boost::asio::awaitable<bool> RelayIntake::envelope(recording::EntryKind kind,
                                                   std::span<const std::uint8_t> bytes) {
    const Taken taken = take(kind, bytes);
    if (taken != Taken::Dispatch) co_return taken == Taken::Stop;
    co_return co_await dispatch();
}

}  // namespace quorvane::feed
