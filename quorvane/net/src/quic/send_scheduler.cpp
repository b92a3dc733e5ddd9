#include "send_scheduler.hpp"

#include "conn.hpp"

#include <algorithm>

namespace quorvane::quic::detail {

void SendScheduler::ready(std::int64_t sid) {
    if (blocked_.contains(sid) || !in_turn_.insert(sid).second) return;
    turn_.push_back(sid);
}

void SendScheduler::block(std::int64_t sid) {
    if (in_turn_.erase(sid)) std::erase(turn_, sid);
    blocked_.insert(sid);
}

void SendScheduler::credit(std::int64_t sid, bool has_data) {
    blocked_.erase(sid);
    if (has_data) ready(sid);
}

void SendScheduler::forget(std::int64_t sid) {
    blocked_.erase(sid);
    if (in_turn_.erase(sid)) std::erase(turn_, sid);
}

std::optional<std::int64_t> SendScheduler::front() const {
    if (turn_.empty()) return std::nullopt;
    return turn_.front();
}

void SendScheduler::rotate(bool has_more) {
    if (turn_.empty()) return;
    const auto sid = turn_.front();
    turn_.pop_front();
    if (has_more) {
        turn_.push_back(sid);
    } else {
        in_turn_.erase(sid);
    }
}

void SendScheduler::drop_front() {
    rotate(false);
}

// One stream per call: its data (up to kWriteVectors chunks) goes into the current packet; the
// stream then goes to the back of the turn. With FLAG_MORE, a packet with room left takes the
// next stream's data too.
bool Conn::write_streams(std::array<std::uint8_t, kMaxUdpPayload>& buf, ngtcp2_path& p,
                         ngtcp2_pkt_info& pi, ngtcp2_tstamp ts) {
    // Enough for any burst; a flush that would go on longer yields to the next one.
    constexpr int kMaxWritesPerFlush = 10000;
    for (int guard = 0; guard < kMaxWritesPerFlush; ++guard) {
        std::int64_t sid = -1;
        StreamState* st = nullptr;
        ChunkedSend* tx = nullptr;
        // Out of connection credit no stream data is offered (ngtcp2 does not report that as
        // blocked); acknowledgements and control frames still go. Credit comes with a packet,
        // after which this runs again.
        if (ngtcp2_conn_get_max_data_left(conn) > 0) {
            while (auto front = sending.front()) {
                auto it = streams.find(*front);
                if (it != streams.end() && it->second.tx.pending()) {
                    sid = *front;
                    st = &it->second;
                    tx = &st->tx;
                    break;
                }
                sending.drop_front();
            }
        }
        std::array<ngtcp2_vec, kWriteVectors> vecs;
        std::size_t nvec = 0;
        std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
        if (tx) {
            for (auto& c : tx->chunks) {
                const std::uint64_t end = c.offset + c.data.size();
                if (end <= tx->sent) continue;
                const std::uint64_t skip = tx->sent > c.offset ? tx->sent - c.offset : 0;
                vecs[nvec++] = ngtcp2_vec{c.data.data() + skip,
                                          static_cast<std::size_t>(c.data.size() - skip)};
                if (nvec == vecs.size()) break;
            }
            const bool all =
                nvec == 0 ||
                (tx->chunks.back().offset + tx->chunks.back().data.size() == tx->queued &&
                 nvec < vecs.size());
            if (tx->fin && all) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
        }
        ngtcp2_ssize accepted = -1;
        const auto n =
            ngtcp2_conn_writev_stream(conn, &p, &pi, buf.data(), buf.size(), &accepted, flags, sid,
                                      nvec ? vecs.data() : nullptr, nvec, ts);
        if (tx && accepted >= 0) {
            if (accepted > 0) {
                last_stream_send = std::chrono::steady_clock::now();
                end_pause();
            }
            tx->sent += static_cast<std::uint64_t>(accepted);
            if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && tx->sent == tx->queued)
                tx->fin_sent = true;
            // A writer held back by what is still unsent may go on.
            if (tx->queued - tx->sent <= kMaxUnsentPerStream) wake(*st);
        }
        if (n == NGTCP2_ERR_WRITE_MORE) {
            if (tx) sending.rotate(tx->pending());
            continue;
        }
        if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
            if (tx) sending.block(sid);
            continue;
        }
        if (n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND) {
            if (tx) {
                tx->sent = tx->queued;
                tx->fin_sent = true;
                sending.drop_front();
                wake(*st);
            }
            continue;
        }
        if (n < 0) {
            const int err = static_cast<int>(n);
            close_with(&err, 0);
            mark_closed({CloseInfo::Kind::ProtocolError, 0,
                         std::string("QUIC write failed: ") + ngtcp2_strerror(err)});
            stop_io();
            return false;
        }
        if (n == 0) break;
        send_packet(buf.data(), static_cast<std::size_t>(n));
        if (tx) sending.rotate(tx->pending());
    }
    return true;
}

}  // namespace quorvane::quic::detail
