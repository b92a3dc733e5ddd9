#include "conn.hpp"

#include "quorvane/core/log.hpp"
#include "quorvane/core/text.hpp"
#include "quorvane/rt/tokens.hpp"

#include <fmt/format.h>
#include <gnutls/crypto.h>
#include <boost/asio/post.hpp>

#include <sys/socket.h>
#include <unistd.h>
#include <chrono>
#include <cstring>

namespace quorvane::quic::detail {

namespace {

spdlog::logger& qlog() {
    static spdlog::logger& l = log::target("quorvane::quic");
    return l;
}

}  // namespace

ngtcp2_tstamp now_ts() {
    return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}

void random_bytes(std::uint8_t* dest, std::size_t len) {
    gnutls_rnd(GNUTLS_RND_RANDOM, dest, len);
}

Conn::Conn(rt::Executor e)
    : ex(e),
      timer(e),
      events(rt::watch<std::uint64_t>(e, 0).first),
      ended(rt::watch<bool>(e, false).first),
      pace_timer(e) {}

Conn::~Conn() {
    if (conn) ngtcp2_conn_del(conn);
    if (session) gnutls_deinit(session);
    if (cred) gnutls_certificate_free_credentials(cred);
}

// ---- streams ------------------------------------------------------------------------------

// A stream's state goes once nothing can use it any more: no handle refers to it and the
// transport is done with it. Peer-opened unidirectional streams never report closing in this
// ngtcp2 release, so for them the end of their data (or our stop) is the end.
void Conn::maybe_reap(std::map<std::int64_t, StreamState>::iterator it) {
    const auto sid = it->first;
    const auto& st = it->second;
    const bool peer_uni = (sid & 2) && st.peer_opened;
    const bool done =
        closed || st.transport_closed || (peer_uni && (st.rx_fin || st.reset || st.read_stopped));
    if (!st.released || !done) return;
    streams.erase(it);
    sending.forget(sid);
    // Credit for a peer's unidirectional stream comes back only once the application is done
    // with it, so streams that arrive faster than they are taken stay bounded by it.
    if (peer_uni && !closed && conn) ngtcp2_conn_extend_max_streams_uni(conn, 1);
}

void Conn::release_stream(std::int64_t sid) {
    auto it = streams.find(sid);
    if (it == streams.end()) return;
    auto& st = it->second;
    st.released = true;
    // Nobody can use this stream any more. Its state must not wait for the connection's end:
    // the peer is told to stop sending, what arrived goes now, and a sending side left unfinished
    // is reset (its data was abandoned half-way, which a FIN would hide).
    const bool bidi = !(sid & 2);
    const bool readable = bidi || st.peer_opened;
    const bool writable = bidi || !st.peer_opened;
    if (conn && !closed) {
        if (readable && !st.rx_fin && !st.reset && !st.read_stopped) {
            ngtcp2_conn_shutdown_stream_read(conn, sid, 0);
            st.read_stopped = true;
        }
        if (writable && !st.tx.fin) {
            ngtcp2_conn_shutdown_stream_write(conn, sid, 0);
            // The chunks stay until the state goes: packets in flight may still point into them.
            st.tx.fin = st.tx.fin_sent = true;
            sending.forget(sid);
        }
    }
    // The bytes dropped unread still count against the connection's window: handed back, or
    // abandoned streams would shrink it for good.
    if (!st.rx.empty() && conn && !closed) ngtcp2_conn_extend_max_offset(conn, st.rx.size());
    st.rx.clear();
    maybe_reap(it);
    // Any stream credit handed back here must reach the peer.
    if (conn && !closed) schedule_flush();
}

void Conn::queue_send(std::int64_t sid, std::vector<std::uint8_t> bytes, bool fin) {
    auto& tx = streams[sid].tx;
    if (!bytes.empty()) {
        const auto size = bytes.size();
        tx.chunks.push_back({tx.queued, std::move(bytes)});
        tx.queued += size;
    }
    if (fin) tx.fin = true;
    sending.ready(sid);
    flush();
}

// The window reopens as the application consumes, not as packets arrive.
void Conn::extend_after_read(std::int64_t sid, std::size_t n) {
    if (!conn || closed || n == 0) return;
    ngtcp2_conn_extend_max_stream_offset(conn, sid, n);
    ngtcp2_conn_extend_max_offset(conn, n);
}

// ---- packet I/O ---------------------------------------------------------------------------

ngtcp2_path Conn::path() {
    return ngtcp2_path{
        {const_cast<sockaddr*>(local.data()), static_cast<ngtcp2_socklen>(local.size())},
        {const_cast<sockaddr*>(remote.data()), static_cast<ngtcp2_socklen>(remote.size())},
        nullptr};
}

std::string Conn::remote_text() const {
    return fmt::format("{}:{}", remote.address().to_string(), remote.port());
}

void Conn::send_packet(const std::uint8_t* data, std::size_t len) {
    auto& out = *outgoing;
    std::memcpy(out.packets[out.count].data(), data, len);
    out.lengths[out.count++] = len;
    if (out.count == out.packets.size()) send_packets();
}

// Asio has no call for many datagrams at once; sendmmsg saves a system call per packet, which
// is most of a packet's cost.
void Conn::send_packets() {
    auto& out = *outgoing;
    if (fd < 0) {
        out.count = 0;
        return;
    }
    std::array<mmsghdr, kPacketsPerSend> msgs{};
    std::array<iovec, kPacketsPerSend> iov{};
    for (std::size_t i = 0; i < out.count; ++i) {
        iov[i] = iovec{out.packets[i].data(), out.lengths[i]};
        msgs[i].msg_hdr.msg_name = remote.data();
        msgs[i].msg_hdr.msg_namelen = static_cast<socklen_t>(remote.size());
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
    }
    std::size_t sent = 0;
    while (sent < out.count) {
        const int n =
            ::sendmmsg(fd, msgs.data() + sent, static_cast<unsigned>(out.count - sent), 0);
        // UDP on loopback or a LAN rarely blocks; packets that cannot go now count as lost and
        // QUIC's recovery sends them again.
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
    out.count = 0;
}

bool Conn::read_packet(const std::uint8_t* data, std::size_t len, const udp::endpoint& from) {
    if (closed) return false;
    remote = from;
    ngtcp2_path p = path();
    ngtcp2_pkt_info pi{};
    const int rv = ngtcp2_conn_read_pkt(conn, &p, &pi, data, len, now_ts());
    if (rv == 0) return true;
    if (rv == NGTCP2_ERR_DRAINING) {
        mark_closed(peer_close_info());
    } else if (rv == NGTCP2_ERR_CRYPTO) {
        auto info = tls_failure_info();
        close_with(nullptr, ngtcp2_conn_get_tls_alert(conn));
        mark_closed(std::move(info));
    } else if (rv != NGTCP2_ERR_CLOSING) {
        close_with(&rv, 0);
        mark_closed({CloseInfo::Kind::ProtocolError, 0,
                     std::string("QUIC protocol error: ") + ngtcp2_strerror(rv)});
    }
    return false;
}

void Conn::packets_done() {
    flush();
    bump();
}

void Conn::schedule_flush() {
    if (flush_posted) return;
    flush_posted = true;
    asio::post(ex, [self = shared_from_this()] {
        self->flush_posted = false;
        self->flush();
    });
}

void Conn::flush() {
    if (closed || !conn) return;
    std::array<std::uint8_t, kMaxUdpPayload> buf;
    ngtcp2_path p = path();
    ngtcp2_pkt_info pi{};
    const auto ts = now_ts();
    write_datagrams(buf, p, pi, ts);
    const bool alive = write_streams(buf, p, pi, ts);
    send_packets();
    if (!alive) return;
    ngtcp2_conn_update_pkt_tx_time(conn, ts);
    arm_timer();
}

// Datagrams first, as many to a packet as fit.
void Conn::write_datagrams(std::array<std::uint8_t, kMaxUdpPayload>& buf, ngtcp2_path& p,
                           ngtcp2_pkt_info& pi, ngtcp2_tstamp ts) {
    while (!datagrams_out.empty()) {
        auto& d = datagrams_out.front();
        ngtcp2_vec v{d.data(), d.size()};
        int accepted = 0;
        const std::uint32_t flags = datagrams_out.size() > 1 ? NGTCP2_WRITE_DATAGRAM_FLAG_MORE
                                                             : NGTCP2_WRITE_DATAGRAM_FLAG_NONE;
        const auto n = ngtcp2_conn_writev_datagram(conn, &p, &pi, buf.data(), buf.size(), &accepted,
                                                   flags, 0, &v, 1, ts);
        if (n < 0 || accepted) datagrams_out.pop_front();
        if (n == NGTCP2_ERR_WRITE_MORE) continue;  // room left in this packet
        if (n > 0) send_packet(buf.data(), static_cast<std::size_t>(n));
        if (n == 0 && !accepted) {
            // Congestion-limited, or a payload that can never fit a packet.
            if (d.size() > kMaxDatagramPayload) datagrams_out.pop_front();
            break;
        }
    }
}

// Re-arming costs a system call and flush() runs for every packet: an earlier wake-up that is
// already pending stays, and re-arms when it finds nothing due. An expiry that is already due
// (ngtcp2's pacing instant, right after a send) is handled through the strand, without a round
// trip through the timer and the reactor; once per flush, so a due time that does not move on
// falls back to the timer.
void Conn::arm_timer() {
    const auto expiry = ngtcp2_conn_get_expiry(conn);
    if (!handling_expiry && !expiry_posted && expiry <= now_ts()) {
        expiry_posted = true;
        asio::post(ex, [self = shared_from_this()] {
            self->expiry_posted = false;
            if (!self->io_stopped && !self->closed) self->on_expiry();
        });
        return;
    }
    if (timer_armed_at && *timer_armed_at <= expiry) return;
    timer_armed_at = expiry;
    if (expiry == UINT64_MAX) {
        timer.expires_at(std::chrono::steady_clock::time_point::max());
    } else {
        timer.expires_at(std::chrono::steady_clock::time_point(
            std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                std::chrono::nanoseconds(expiry))));
    }
}

bool Conn::on_expiry() {
    const auto ts = now_ts();
    if (ngtcp2_conn_get_expiry(conn) > ts) {
        arm_timer();
        return true;
    }
    const int rv = ngtcp2_conn_handle_expiry(conn, ts);
    if (rv == NGTCP2_ERR_IDLE_CLOSE) {
        mark_closed({CloseInfo::Kind::IdleTimeout, 0, "idle timeout"});
        stop_io();
        return false;
    }
    if (rv != 0) {
        mark_closed(
            {CloseInfo::Kind::ProtocolError, 0, std::string("QUIC timer: ") + ngtcp2_strerror(rv)});
        stop_io();
        return false;
    }
    handling_expiry = true;
    flush();
    handling_expiry = false;
    return true;
}

asio::awaitable<void> Conn::timer_loop() {
    auto self = shared_from_this();
    while (!io_stopped) {
        auto [ec] = co_await timer.async_wait(rt::use_tuple);
        if (io_stopped || closed) break;
        if (ec) continue;  // re-armed
        timer_armed_at.reset();
        if (!on_expiry()) break;
    }
}

bool Conn::pace_next_read() const {
    if (receive_pace == std::chrono::steady_clock::duration::zero()) return false;
    if (!drained_empty || !small_packets || last_burst_packets > kPacedBurstPackets) return false;
    const auto now = std::chrono::steady_clock::now();
    return now < last_burst + receive_pace && now >= last_stream_send + receive_pace;
}

void Conn::note_burst(std::size_t packets, std::size_t bytes) {
    last_burst = std::chrono::steady_clock::now();
    last_burst_packets = packets;
    window_packets += packets;
    window_bytes += bytes;
    if (last_burst - window_start < receive_pace) return;
    small_packets = window_packets > 0 && window_bytes / window_packets <= kPacedPacketBytes;
    window_start = last_burst;
    window_packets = 0;
    window_bytes = 0;
}

void Conn::end_pause() {
    if (pausing) pace_timer.cancel();
}

asio::awaitable<void> Conn::pause_reading() {
    // Left in the reactor, the socket would wake this thread for every packet that arrives during
    // the pause, although nobody reads: it leaves the reactor until the pause is over (two
    // epoll_ctl calls per pause instead of a wake-up per packet).
    boost::system::error_code ec;
    const auto held = socket->release(ec);
    pace_timer.expires_at(last_burst + receive_pace);
    pausing = true;
    co_await pace_timer.async_wait(rt::use_tuple);
    pausing = false;
    if (ec) co_return;
    socket->assign(remote.protocol(), held, ec);
    if (ec) {
        ::close(held);
        mark_closed({CloseInfo::Kind::SocketError, 0, "socket error: " + ec.message()});
        stop_io();
    }
}

bool Conn::drain_socket(std::size_t& packets, std::size_t& bytes) {
    if (fd < 0) return false;
    auto& in = *incoming;
    std::array<mmsghdr, kReceiveSlots> msgs{};
    std::array<iovec, kReceiveSlots> iov{};
    drained_empty = false;
    while (packets < kPacketsPerBatch) {
        const auto want = std::min(kReceiveSlots, kPacketsPerBatch - packets);
        for (std::size_t i = 0; i < want; ++i) {
            iov[i] = iovec{in.slots[i].data(), in.slots[i].size()};
            msgs[i].msg_hdr = msghdr{};
            msgs[i].msg_hdr.msg_iov = &iov[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
        }
        // The socket is connected: every packet is the peer's.
        const int n =
            ::recvmmsg(fd, msgs.data(), static_cast<unsigned>(want), MSG_DONTWAIT, nullptr);
        if (n <= 0) {
            drained_empty = true;  // would block (or an ICMP error: the idle timer decides)
            break;
        }
        for (int i = 0; i < n; ++i) {
            const auto len = msgs[i].msg_len;
            ++packets;
            bytes += len;
            if (!read_packet(in.slots[i].data(), len, remote)) return false;
        }
        if (static_cast<std::size_t>(n) < want) {
            drained_empty = true;
            break;
        }
    }
    return true;
}

asio::awaitable<void> Conn::client_read_loop() {
    auto self = shared_from_this();
    while (!io_stopped) {
        // What came during a pause, or what a burst cut short at the batch limit left, is taken
        // without waiting; otherwise the next packet is waited for.
        bool waiting = !drained_empty;
        if (pace_next_read()) {
            co_await pause_reading();
            if (io_stopped) {
                boost::system::error_code ignored;
                socket->close(ignored);  // closed while out of the reactor: closed now
                break;
            }
            waiting = true;
        }
        std::size_t packets = 0, bytes = 0;
        bool alive = !waiting || drain_socket(packets, bytes);
        if (alive && packets == 0) {
            udp::endpoint from;
            auto [ec, n] =
                co_await socket->async_receive_from(asio::buffer(rxbuf), from, rt::use_tuple);
            if (io_stopped) break;
            if (ec) {
                if (ec == asio::error::connection_refused)
                    continue;  // ICMP from a closed port; the idle timer decides
                mark_closed({CloseInfo::Kind::SocketError, 0, "socket error: " + ec.message()});
                break;
            }
            packets = 1;
            bytes = n;
            // The rest of a burst is already in the socket: taken without waiting.
            alive = read_packet(rxbuf.data(), n, from) && drain_socket(packets, bytes);
        }
        if (!alive) {
            stop_io();
            break;
        }
        note_burst(packets, bytes);
        packets_done();
    }
}

// ---- closing ------------------------------------------------------------------------------

void Conn::mark_closed(CloseInfo why) {
    if (!closed) {
        qlog().debug("connection to {} closed: {}", remote_text(), log_text(why.text()));
        closed = std::move(why);
        ended.send(true);
    }
    wake_all_streams();
    bump();
}

CloseInfo Conn::peer_close_info() {
    ngtcp2_connection_close_error e;
    ngtcp2_conn_get_connection_close_error(conn, &e);
    const auto kind = e.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION
                          ? CloseInfo::Kind::PeerApplication
                          : CloseInfo::Kind::PeerTransport;
    return {kind, e.error_code, std::string(reinterpret_cast<const char*>(e.reason), e.reasonlen)};
}

CloseInfo Conn::tls_failure_info() {
    const auto alert = ngtcp2_conn_get_tls_alert(conn);
    const unsigned status = gnutls_session_get_verify_cert_status(session);
    if (status != 0) {
        gnutls_datum_t out{};
        std::string text = "certificate verification failed";
        if (gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &out, 0) == 0) {
            text += ": " + std::string(reinterpret_cast<const char*>(out.data), out.size);
            gnutls_free(out.data);
        }
        return {CloseInfo::Kind::TlsFailure, alert, std::move(text)};
    }
    return {CloseInfo::Kind::TlsFailure, alert,
            fmt::format("TLS handshake failed (alert {})", alert)};
}

void Conn::close_with(const int* liberr, std::uint8_t tls_alert) {
    if (closed || !conn) return;
    ngtcp2_connection_close_error e;
    ngtcp2_connection_close_error_default(&e);
    if (liberr) {
        ngtcp2_connection_close_error_set_transport_error_liberr(&e, *liberr, nullptr, 0);
    } else {
        ngtcp2_connection_close_error_set_transport_error_tls_alert(&e, tls_alert, nullptr, 0);
    }
    write_close(e);
}

void Conn::write_close(const ngtcp2_connection_close_error& e) {
    std::array<std::uint8_t, kMaxUdpPayload> buf;
    ngtcp2_path p = path();
    ngtcp2_pkt_info pi{};
    const auto n =
        ngtcp2_conn_write_connection_close(conn, &p, &pi, buf.data(), buf.size(), &e, now_ts());
    if (n > 0) send_packet(buf.data(), static_cast<std::size_t>(n));
    send_packets();
}

void Conn::close_app(std::uint64_t code, std::string_view reason) {
    if (closed || !conn) return;
    ngtcp2_connection_close_error e;
    ngtcp2_connection_close_error_default(&e);
    ngtcp2_connection_close_error_set_application_error(
        &e, code, reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
    write_close(e);
    mark_closed({CloseInfo::Kind::Local, code, "closed locally"});
    stop_io();
}

void Conn::stop_io() {
    if (io_stopped) return;
    io_stopped = true;
    timer.cancel();
    pace_timer.cancel();
    if (!is_server) {
        boost::system::error_code ignored;
        socket->close(ignored);
        fd = -1;  // the number may be another file's soon; a late flush must not write to it
    }
    if (on_gone) on_gone();
    ended.send(true);
    wake_all_streams();
    bump();
}

// ---- waiting --------------------------------------------------------------------------------

asio::awaitable<bool> next_event(Conn& c) {
    auto rx = c.events.subscribe();
    if (c.closed) co_return false;
    const bool alive = co_await rx.changed();
    co_return alive;
}

asio::awaitable<bool> next_stream_event(Conn& c, std::int64_t sid) {
    auto it = c.streams.find(sid);
    if (it == c.streams.end() || c.closed || c.io_stopped) co_return false;
    auto& st = it->second;
    if (!st.wake) st.wake.emplace(rt::watch<std::uint64_t>(c.ex, 0).first);
    st.waiting = true;
    auto rx = st.wake->subscribe();
    const bool alive = co_await rx.changed();
    co_return alive;
}

Error closed_error(const Conn& c) {
    return make_error(c.closed ? c.closed->text() : std::string("connection closed"));
}

}  // namespace quorvane::quic::detail

namespace quorvane::quic {

std::string CloseInfo::text() const {
    switch (kind) {
        case Kind::PeerApplication:
            return fmt::format("closed by peer: application error {}{}{}", code,
                               reason.empty() ? "" : ": ", reason);
        case Kind::PeerTransport: {
            std::string text = fmt::format("closed by peer: transport error 0x{:x}", code);
            if (code == detail::kNoApplicationProtocol) text += " (no application protocol)";
            if (!reason.empty()) text += ": " + reason;
            return text;
        }
        default:
            return reason;
    }
}

}  // namespace quorvane::quic
