/*
 * Runs QUIC connections for clients and servers on ngtcp2, with GnuTLS for the handshake. Received
 * packets go into ngtcp2, whose callbacks fill the stream buffers and queues of a Conn; flush()
 * then sends what ngtcp2 wants sent, and bump() wakes the coroutines waiting in Stream and
 * Connection calls, which check their condition again. A client has its own socket and read loop,
 * while a server reads one socket and finds the Conn by connection id. No lock guards this state,
 * so whatever touches a connection must run on its executor, one piece at a time.
 */
#include "quorvane/quic.hpp"

#include "quorvane/log.hpp"
#include "quorvane/rt/task.hpp"
#include "quorvane/rt/watch.hpp"

#include <fmt/format.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <cstdlib>
#include <deque>
#include <future>
#include <map>
#include <unordered_map>

namespace quorvane::quic {

namespace asio = boost::asio;
using udp = asio::ip::udp;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kMaxUdpPayload = 1452;
// Length of the source connection ids chosen here. Short packet headers do not state the id's
// length, so ServerState::read_loop gives the decoder this same value; if the two differed,
// established connections would not be found.
constexpr std::size_t kScidLen = 18;
// Limit for Stream::write, which waits while more than 1 MiB (1048576 bytes) of a stream is queued
// but not yet taken by ngtcp2.
constexpr std::size_t kMaxUnsentPerStream = 1 << 20;
// QUIC works only with TLS 1.3, so other versions are switched off, and it does not allow the TLS
// middlebox compatibility mode.
constexpr const char* kPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
    "+AES-128-CCM:%DISABLE_TLS13_COMPAT_MODE";

spdlog::logger& qlog() {
    static spdlog::logger& l = log::target("quorvane::quic");
    return l;
}

// Nanoseconds of steady_clock since its epoch. arm_timer() turns ngtcp2's expiry times back into
// steady_clock time points, so both directions must use this one clock.
ngtcp2_tstamp now_ts() {
    return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}

void random_bytes(std::uint8_t* dest, std::size_t len) {
    gnutls_rnd(GNUTLS_RND_RANDOM, dest, len);
}

}  // namespace

namespace detail {

// Outgoing bytes of one stream, numbered by stream offset. ngtcp2 keeps pointers instead of copies
// and reads the bytes again for a retransmission, so their memory stays until acked() frees it.
// sent does not exceed queued.
struct ChunkedSend {
    struct Chunk {
        std::uint64_t offset;
        std::vector<std::uint8_t> data;
    };
    std::deque<Chunk> chunks;  // deque: chunks never move while ngtcp2 points into them
    std::uint64_t queued = 0;  // total bytes queued
    std::uint64_t sent = 0;    // handed to ngtcp2
    bool fin = false;
    bool fin_sent = false;
    // Set when flow control stops the stream; extend_max_stream_data_cb clears it. Until then
    // flush() passes the stream over, as it would otherwise pick it again and again.
    bool blocked = false;

    // A FIN counts as pending even with no bytes left, so finish() on a drained stream still sends
    // something.
    bool pending() const { return sent < queued || (fin && !fin_sent); }
    // Frees whole chunks only. With chunks 0..100 and 100..150, an ack up to 120 drops the first
    // and keeps all of the second, because its end, 150, lies beyond the ack.
    void acked(std::uint64_t upto) {
        while (!chunks.empty() && chunks.front().offset + chunks.front().data.size() <= upto) {
            chunks.pop_front();
        }
    }
};

// Both directions of one stream. The flags decide together when maybe_reap() may erase the entry.
// Bytes in rx stay readable after rx_fin or reset is set.
struct StreamState {
    std::deque<std::uint8_t> rx;
    bool rx_fin = false;
    bool reset = false;
    ChunkedSend tx;
    bool peer_opened = false;
    bool read_stopped = false;
    bool transport_closed = false;  // ngtcp2 is done with it
    bool released = false;          // no Stream handle refers to it any more
};

// One connection, on either side. Its running loops hold a shared_ptr to it, so it lives until
// stop_io() has made them end; user handles are counted separately, see make_handle.
struct Conn : std::enable_shared_from_this<Conn> {
    rt::Executor ex;
    bool is_server = false;
    ngtcp2_conn* conn = nullptr;
    gnutls_session_t session = nullptr;
    gnutls_certificate_credentials_t cred = nullptr;  // owned by clients only
    // GnuTLS gets a pointer to this member, through which get_conn finds the ngtcp2 connection, so
    // a Conn must stay at one address.
    ngtcp2_crypto_conn_ref conn_ref{};
    std::string verify_name;
    // A client owns its socket alone. On a server the connections share the listening one, which
    // is why stop_io() closes it only for clients.
    std::shared_ptr<udp::socket> socket;
    udp::endpoint local;
    udp::endpoint remote;
    asio::steady_timer timer;
    std::map<std::int64_t, StreamState> streams;
    std::deque<std::int64_t> incoming_uni;
    std::deque<std::int64_t> incoming_bidi;
    std::deque<std::vector<std::uint8_t>> datagrams_in;
    std::deque<std::vector<std::uint8_t>> datagrams_out;
    // Both the closed flag and the reason. The first reason is kept, and once it is set flush()
    // sends nothing more.
    std::optional<std::string> closed;
    bool handshake_done = false;
    bool io_stopped = false;
    rt::WatchSender<std::uint64_t> events;
    std::uint64_t event_count = 0;
    std::array<std::uint8_t, 64 * 1024> rxbuf{};
    std::function<void(const ngtcp2_cid&)> on_new_cid;  // server routing
    std::function<void()> on_gone;                      // server routing
    std::vector<rt::TaskHandle> tasks;
    bool flush_posted = false;
    std::optional<ngtcp2_tstamp> timer_armed_at;  // the pending expiry, while the timer waits

    explicit Conn(rt::Executor e) : ex(e), timer(e), events(rt::watch<std::uint64_t>(e, 0).first) {}

    // Also cleans up a Conn whose setup stopped halfway, since unset members are null. The
    // credentials go last because the session refers to them.
    ~Conn() {
        if (conn) ngtcp2_conn_del(conn);
        if (session) gnutls_deinit(session);
        if (cred) gnutls_certificate_free_credentials(cred);
    }

    void bump() { events.send(++event_count); }

    // A stream's state goes once nothing can use it any more: no handle refers to it and the
    // transport is done with it. Peer-opened unidirectional streams never report closing in this
    // ngtcp2 release, so for them the end of their data (or our stop) is the end.
    void maybe_reap(std::map<std::int64_t, StreamState>::iterator it) {
        const auto sid = it->first;
        const auto& st = it->second;
        // In a stream id the bit of value 2 marks a unidirectional stream and the bit of value 1 a
        // server-opened one, so 2 is client uni and 3 is server uni. The result is stored because
        // it and st are dead after the erase.
        const bool peer_uni = (sid & 2) && st.peer_opened;
        const bool done = closed || st.transport_closed ||
                          (peer_uni && (st.rx_fin || st.reset || st.read_stopped));
        if (!st.released || !done) return;
        streams.erase(it);
        // Credit for a peer's unidirectional stream comes back only once the application is
        // done with it, so streams that arrive faster than they are taken stay bounded by it.
        if (peer_uni && !closed && conn) ngtcp2_conn_extend_max_streams_uni(conn, 1);
    }

    void release_stream(std::int64_t sid) {
        auto it = streams.find(sid);
        if (it == streams.end()) return;
        it->second.released = true;
        maybe_reap(it);
        // Any stream credit handed back here must reach the peer.
        if (conn && !closed) schedule_flush();
    }

    // Many sends in one turn of the strand go out together: datagrams share packets.
    void schedule_flush() {
        if (flush_posted) return;
        flush_posted = true;
        asio::post(ex, [self = shared_from_this()] {
            // Cleared before flush() so that a send made from here on can post a new one.
            self->flush_posted = false;
            self->flush();
        });
    }

    // The result points into local and remote, so it is good only while those two stay unchanged.
    ngtcp2_path path() {
        return ngtcp2_path{
            {const_cast<sockaddr*>(local.data()), static_cast<ngtcp2_socklen>(local.size())},
            {const_cast<sockaddr*>(remote.data()), static_cast<ngtcp2_socklen>(remote.size())},
            nullptr};
    }

    void mark_closed(std::string why) {
        if (!closed) {
            qlog().debug("connection to {} closed: {}", remote_text(), why);
            closed = std::move(why);
        }
        bump();
    }

    std::string remote_text() const {
        return fmt::format("{}:{}", remote.address().to_string(), remote.port());
    }

    void send_packet(const std::uint8_t* data, std::size_t len) {
        boost::system::error_code ec;
        // UDP on loopback or a LAN rarely blocks; a packet that cannot go now counts as lost
        // and QUIC's recovery sends it again.
        socket->send_to(asio::buffer(data, len), remote, 0, ec);
    }

    std::string close_error_text() {
        ngtcp2_connection_close_error e;
        ngtcp2_conn_get_connection_close_error(conn, &e);
        std::string reason(reinterpret_cast<const char*>(e.reason), e.reasonlen);
        if (e.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION) {
            return fmt::format("closed by peer: application error {}{}{}", e.error_code,
                               reason.empty() ? "" : ": ", reason);
        }
        std::string text = fmt::format("closed by peer: transport error 0x{:x}", e.error_code);
        // TLS alerts travel as transport errors from 0x100 up: 0x178 is 0x100 plus alert 120
        // (0x78), which says that no common protocol was found.
        if (e.error_code == 0x178) text += " (no application protocol)";
        if (!reason.empty()) text += ": " + reason;
        return text;
    }

    // A nonzero verification status says more than the bare alert number, so it is preferred.
    // GnuTLS allocates the printed text, hence the copy and the gnutls_free.
    std::string tls_failure_text() {
        const auto alert = ngtcp2_conn_get_tls_alert(conn);
        const unsigned status = gnutls_session_get_verify_cert_status(session);
        if (status != 0) {
            gnutls_datum_t out{};
            std::string text = "certificate verification failed";
            if (gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &out, 0) ==
                0) {
                text += ": " + std::string(reinterpret_cast<const char*>(out.data), out.size);
                gnutls_free(out.data);
            }
            return text;
        }
        return fmt::format("TLS handshake failed (alert {})", alert);
    }

    // Handles one received packet; false once the connection is over.
    bool on_packet(const std::uint8_t* data, std::size_t len, const udp::endpoint& from) {
        if (closed) return false;
        // Replies go to the newest sender address. path() is built from it, so this assignment has
        // to come first.
        remote = from;
        ngtcp2_path p = path();
        ngtcp2_pkt_info pi{};
        // Runs the callbacks below before it returns: stream data, opened streams, acks and the
        // end of the handshake are already in this object when rv arrives.
        const int rv = ngtcp2_conn_read_pkt(conn, &p, &pi, data, len, now_ts());
        if (rv == 0) {
            // flush() comes before bump() so that a writer woken in Stream::write sees how much
            // has left its queue.
            flush();
            bump();
            return true;
        }
        // Draining means the peer has closed, so nothing is sent back. A TLS or protocol failure
        // sends a close packet first, and NGTCP2_ERR_CLOSING neither sends nor records anything.
        if (rv == NGTCP2_ERR_DRAINING) {
            mark_closed(close_error_text());
        } else if (rv == NGTCP2_ERR_CRYPTO) {
            const std::string text = tls_failure_text();
            close_with(nullptr, ngtcp2_conn_get_tls_alert(conn));
            mark_closed(text);
        } else if (rv != NGTCP2_ERR_CLOSING) {
            close_with(&rv, 0);
            mark_closed(std::string("QUIC protocol error: ") + ngtcp2_strerror(rv));
        }
        return false;
    }

    // A non-null liberr is an ngtcp2 error that the library maps to a transport error; with null,
    // tls_alert is sent instead. It does nothing once closed is set, so it has to be called before
    // mark_closed().
    void close_with(const int* liberr, std::uint8_t tls_alert) {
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

    void write_close(const ngtcp2_connection_close_error& e) {
        std::array<std::uint8_t, kMaxUdpPayload> buf;
        ngtcp2_path p = path();
        ngtcp2_pkt_info pi{};
        const auto n =
            ngtcp2_conn_write_connection_close(conn, &p, &pi, buf.data(), buf.size(), &e, now_ts());
        if (n > 0) send_packet(buf.data(), static_cast<std::size_t>(n));
    }

    // Sends a single close packet and stops the I/O at once. Bytes still queued on streams are not
    // flushed first, and a lost close packet is not repeated.
    void close_app(std::uint64_t code, std::string_view reason) {
        if (closed || !conn) return;
        ngtcp2_connection_close_error e;
        ngtcp2_connection_close_error_default(&e);
        ngtcp2_connection_close_error_set_application_error(
            &e, code, reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
        write_close(e);
        mark_closed("closed locally");
        stop_io();
    }

    // Cancelling the timer wakes timer_loop and closing the socket wakes client_read_loop; both
    // then see io_stopped and drop their reference to this Conn. Later calls return at the guard,
    // so on_gone runs at most once.
    void stop_io() {
        if (io_stopped) return;
        io_stopped = true;
        timer.cancel();
        if (!is_server) {
            boost::system::error_code ignored;
            socket->close(ignored);
        }
        if (on_gone) on_gone();
        bump();
    }

    // Writes every packet ngtcp2 has for us now, then re-arms the timer.
    void flush() {
        if (closed || !conn) return;
        // Shared by the write calls below. After NGTCP2_ERR_WRITE_MORE the packet in buf is
        // unfinished, and the next call must get the same buffer to add to it; that is how several
        // frames end up in one packet.
        std::array<std::uint8_t, kMaxUdpPayload> buf;
        ngtcp2_path p = path();
        ngtcp2_pkt_info pi{};
        const auto ts = now_ts();
        // Datagrams first, as many to a packet as fit.
        while (!datagrams_out.empty()) {
            auto& d = datagrams_out.front();
            ngtcp2_vec v{d.data(), d.size()};
            int accepted = 0;
            // With three small datagrams queued, the first two carry the MORE flag, which lets
            // ngtcp2 hold the packet open; the last goes without it, and the packet is completed.
            const std::uint32_t flags = datagrams_out.size() > 1 ? NGTCP2_WRITE_DATAGRAM_FLAG_MORE
                                                                 : NGTCP2_WRITE_DATAGRAM_FLAG_NONE;
            const auto n = ngtcp2_conn_writev_datagram(conn, &p, &pi, buf.data(), buf.size(),
                                                       &accepted, flags, 0, &v, 1, ts);
            // Popped on errors as well, or a datagram that ngtcp2 refuses would block the queue
            // for good. NGTCP2_ERR_WRITE_MORE is negative too, but there the datagram has been
            // taken.
            if (n < 0 || accepted) datagrams_out.pop_front();
            if (n == NGTCP2_ERR_WRITE_MORE) continue;  // room left in this packet
            if (n > 0) send_packet(buf.data(), static_cast<std::size_t>(n));
            // d is still the front entry here, since neither condition for the pop above held. A
            // datagram within the 1150 bytes that send_datagram() allows stays queued for a later
            // flush.
            if (n == 0 && !accepted) {
                // Congestion-limited, or a payload that can never fit a packet.
                if (d.size() > 1150) datagrams_out.pop_front();
                break;
            }
        }
        // Each round serves the pending stream with the lowest id. With none pending, sid stays -1
        // and ngtcp2 writes what it has itself, such as acks and window updates, or completes a
        // packet left open. A result of 0 ends the loop.
        for (int guard = 0; guard < 10000; ++guard) {
            std::int64_t sid = -1;
            std::array<ngtcp2_vec, 16> vecs;
            std::size_t nvec = 0;
            std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
            ChunkedSend* tx = nullptr;
            for (auto& [id, st] : streams) {
                if (st.tx.pending() && !st.tx.blocked) {
                    sid = id;
                    tx = &st.tx;
                    break;
                }
            }
            if (tx) {
                for (auto& c : tx->chunks) {
                    const std::uint64_t end = c.offset + c.data.size();
                    if (end <= tx->sent) continue;
                    // Example: chunks at 0 (100 bytes) and 100 (50 bytes) with sent = 120. The
                    // first ends at 100 and is passed over; the second gives skip = 20, so the
                    // vector covers its last 30 bytes.
                    const std::uint64_t skip = tx->sent > c.offset ? tx->sent - c.offset : 0;
                    vecs[nvec++] = ngtcp2_vec{c.data.data() + skip,
                                              static_cast<std::size_t>(c.data.size() - skip)};
                    if (nvec == vecs.size()) break;
                }
                // The FIN may go only with the last byte. If all 16 vectors are filled, more
                // chunks may follow, so a later round carries it; nvec == 0 means the bytes are
                // gone and only the FIN is left.
                const bool all =
                    nvec == 0 ||
                    (tx->chunks.back().offset + tx->chunks.back().data.size() == tx->queued &&
                     nvec < vecs.size());
                if (tx->fin && all) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
            }
            // Stays -1 when ngtcp2 took nothing for the stream. That differs from 0, an accepted
            // write without bytes, which may carry just the FIN.
            ngtcp2_ssize accepted = -1;
            const auto n =
                ngtcp2_conn_writev_stream(conn, &p, &pi, buf.data(), buf.size(), &accepted, flags,
                                          sid, nvec ? vecs.data() : nullptr, nvec, ts);
            if (tx && accepted >= 0) {
                tx->sent += static_cast<std::uint64_t>(accepted);
                // ngtcp2 may take fewer bytes than offered and then leaves the FIN out, hence the
                // check that everything is sent.
                if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && tx->sent == tx->queued)
                    tx->fin_sent = true;
            }
            if (n == NGTCP2_ERR_WRITE_MORE) continue;
            if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
                if (tx) tx->blocked = true;
                continue;
            }
            // The stream takes no more data. Marking all of it as sent makes pending() false;
            // otherwise the next round would choose the same stream again.
            if (n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND) {
                if (tx) {
                    tx->sent = tx->queued;
                    tx->fin_sent = true;
                }
                continue;
            }
            if (n < 0) {
                const int err = static_cast<int>(n);
                close_with(&err, 0);
                mark_closed(std::string("QUIC write failed: ") + ngtcp2_strerror(err));
                stop_io();
                return;
            }
            if (n == 0) break;
            send_packet(buf.data(), static_cast<std::size_t>(n));
        }
        // Gives ngtcp2's pacing the time of this burst. It affects the expiry that arm_timer()
        // reads, so it has to come first.
        ngtcp2_conn_update_pkt_tx_time(conn, ts);
        arm_timer();
    }

    // Re-arming costs a system call and flush() runs for every packet: an earlier wake-up that is
    // already pending stays, and re-arms when it finds nothing due.
    void arm_timer() {
        const auto expiry = ngtcp2_conn_get_expiry(conn);
        // Example: the timer is armed for 50 and the expiry moves to 80. The wait stays,
        // timer_loop wakes at 50, finds nothing due and arms for 80. If the expiry moves to 30
        // instead, expires_at() cancels the wait and the loop waits again with the new time.
        if (timer_armed_at && *timer_armed_at <= expiry) return;
        timer_armed_at = expiry;
        // ngtcp2 reports UINT64_MAX when nothing is scheduled. That does not fit a signed
        // nanosecond count, so the far end of the clock is used.
        if (expiry == UINT64_MAX) {
            timer.expires_at(std::chrono::steady_clock::time_point::max());
        } else {
            timer.expires_at(std::chrono::steady_clock::time_point(
                std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                    std::chrono::nanoseconds(expiry))));
        }
    }

    asio::awaitable<void> timer_loop() {
        // Keeps the Conn alive while the coroutine is suspended; the reference goes when the loop
        // ends.
        auto self = shared_from_this();
        while (!io_stopped) {
            auto [ec] = co_await timer.async_wait(use_tuple);
            if (io_stopped || closed) break;
            if (ec) continue;  // re-armed
            // No wake-up is pending any more. Without the reset, arm_timer() would take the old
            // time for a live one and return early.
            timer_armed_at.reset();
            const auto ts = now_ts();
            if (ngtcp2_conn_get_expiry(conn) > ts) {
                arm_timer();
                continue;
            }
            const int rv = ngtcp2_conn_handle_expiry(conn, ts);
            if (rv == NGTCP2_ERR_IDLE_CLOSE) {
                mark_closed("idle timeout");
                stop_io();
                break;
            }
            if (rv != 0) {
                mark_closed(std::string("QUIC timer: ") + ngtcp2_strerror(rv));
                stop_io();
                break;
            }
            // Handling the expiry only marks what is due, such as a retransmission; flush() sends
            // it and arms the timer again.
            flush();
        }
    }

    asio::awaitable<void> client_read_loop() {
        auto self = shared_from_this();
        while (!io_stopped) {
            udp::endpoint from;
            auto [ec, n] =
                co_await socket->async_receive_from(asio::buffer(rxbuf), from, use_tuple);
            if (io_stopped) break;
            if (ec) {
                if (ec == asio::error::connection_refused)
                    continue;  // ICMP from a closed port; idle timer decides
                mark_closed("socket error: " + ec.message());
                break;
            }
            if (!on_packet(rxbuf.data(), n, from)) {
                stop_io();
                break;
            }
        }
    }

    // Both windows must grow, the stream's own and the one shared by the whole connection.
    // initial_max_data is 16 MiB, so without the second call all streams would stall after 16 MiB
    // received in total.
    void extend_after_read(std::int64_t sid, std::size_t n) {
        if (!conn || closed || n == 0) return;
        ngtcp2_conn_extend_max_stream_offset(conn, sid, n);
        ngtcp2_conn_extend_max_offset(conn, n);
    }
};

Conn* conn_of(void* user_data) {
    return static_cast<Conn*>(user_data);
}

ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) {
    return static_cast<Conn*>(ref->user_data)->conn;
}

void rand_cb(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) {
    gnutls_rnd(GNUTLS_RND_NONCE, dest, len);
}

int get_new_connection_id_cb(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen,
                             void* ud) {
    random_bytes(cid->data, cidlen);
    cid->datalen = cidlen;
    random_bytes(token, NGTCP2_STATELESS_RESET_TOKENLEN);
    auto* c = conn_of(ud);
    // Lets a server route packets that arrive under the new id. A client leaves the hook empty, as
    // its socket serves one connection.
    if (c->on_new_cid) c->on_new_cid(*cid);
    return 0;
}

// Only sets the flag. connect() sees it after the bump() in on_packet, and the server's read_loop
// looks at it after handling a packet.
int handshake_completed_cb(ngtcp2_conn*, void* ud) {
    conn_of(ud)->handshake_done = true;
    return 0;
}

// Server-opened ids are odd: id 3 is local to a server and foreign to a client.
bool locally_initiated(const Conn& c, std::int64_t sid) {
    return ((sid & 1) != 0) == c.is_server;
}

int recv_stream_data_cb(ngtcp2_conn*, std::uint32_t flags, std::int64_t sid, std::uint64_t,
                        const std::uint8_t* data, std::size_t len, void* ud, void*) {
    auto* c = conn_of(ud);
    auto& st = c->streams[sid];
    st.rx.insert(st.rx.end(), data, data + len);
    if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) {
        st.rx_fin = true;
        // Covers a peer's unidirectional stream whose handle went before its end arrived. The
        // entry may be gone afterwards, so st must not be used below this call.
        c->maybe_reap(c->streams.find(sid));
    }
    return 0;
}

// ngtcp2 calls this for streams the peer opens, and the queued id is what accept_stream later
// takes. Streams opened here get their entry in open_stream instead.
int stream_open_cb(ngtcp2_conn*, std::int64_t sid, void* ud) {
    auto* c = conn_of(ud);
    auto& st = c->streams[sid];
    st.peer_opened = true;
    if (sid & 2) {
        c->incoming_uni.push_back(sid);
    } else {
        c->incoming_bidi.push_back(sid);
    }
    return 0;
}

int acked_cb(ngtcp2_conn*, std::int64_t sid, std::uint64_t offset, std::uint64_t len, void* ud,
             void*) {
    auto* c = conn_of(ud);
    auto it = c->streams.find(sid);
    if (it != c->streams.end()) it->second.tx.acked(offset + len);
    return 0;
}

int stream_close_cb(ngtcp2_conn* conn, std::uint32_t, std::int64_t sid, std::uint64_t, void* ud,
                    void*) {
    auto* c = conn_of(ud);
    // A peer's bidirectional stream gives its slot back here, so the peer can open another;
    // unidirectional ones return theirs in maybe_reap().
    if (!locally_initiated(*c, sid) && !(sid & 2)) ngtcp2_conn_extend_max_streams_bidi(conn, 1);
    auto it = c->streams.find(sid);
    if (it != c->streams.end()) {
        it->second.rx_fin = true;
        // Nothing more can be sent, so the stream must no longer look pending to flush() or hold
        // back a writer in Stream::write.
        it->second.tx.sent = it->second.tx.queued;
        it->second.tx.fin_sent = true;
        it->second.transport_closed = true;
        c->maybe_reap(it);
    }
    return 0;
}

int stream_reset_cb(ngtcp2_conn*, std::int64_t sid, std::uint64_t, std::uint64_t, void* ud, void*) {
    auto* c = conn_of(ud);
    // A stream reset before its first data was never announced: nothing refers to it.
    auto it = c->streams.find(sid);
    if (it == c->streams.end()) return 0;
    it->second.reset = true;
    c->maybe_reap(it);
    return 0;
}

int recv_datagram_cb(ngtcp2_conn*, std::uint32_t, const std::uint8_t* data, std::size_t len,
                     void* ud) {
    conn_of(ud)->datagrams_in.emplace_back(data, data + len);
    return 0;
}

int extend_max_stream_data_cb(ngtcp2_conn*, std::int64_t sid, std::uint64_t, void* ud, void*) {
    auto it = conn_of(ud)->streams.find(sid);
    if (it != conn_of(ud)->streams.end()) it->second.tx.blocked = false;
    return 0;
}

// Needs no work: a packet read without error ends in bump(), which makes a blocked open_stream try
// again.
int extend_streams_cb(ngtcp2_conn*, std::uint64_t, void*) {
    return 0;
}

// The ngtcp2_crypto_ functions connect the TLS session to packet protection, and the local ones
// fill the Conn. Only a client can receive a Retry packet, so that callback is set on its side
// alone.
ngtcp2_callbacks callbacks(bool server) {
    ngtcp2_callbacks cb{};
    if (server) {
        cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    } else {
        cb.client_initial = ngtcp2_crypto_client_initial_cb;
        cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
    }
    cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    cb.encrypt = ngtcp2_crypto_encrypt_cb;
    cb.decrypt = ngtcp2_crypto_decrypt_cb;
    cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
    cb.update_key = ngtcp2_crypto_update_key_cb;
    cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    cb.rand = rand_cb;
    cb.get_new_connection_id = get_new_connection_id_cb;
    cb.handshake_completed = handshake_completed_cb;
    cb.recv_stream_data = recv_stream_data_cb;
    cb.stream_open = stream_open_cb;
    cb.acked_stream_data_offset = acked_cb;
    cb.stream_close = stream_close_cb;
    cb.stream_reset = stream_reset_cb;
    cb.recv_datagram = recv_datagram_cb;
    cb.extend_max_stream_data = extend_max_stream_data_cb;
    cb.extend_max_local_streams_bidi = extend_streams_cb;
    cb.extend_max_local_streams_uni = extend_streams_cb;
    return cb;
}

// Waits for the next event of the connection; false once nothing more can happen.
asio::awaitable<bool> next_event(Conn& c) {
    // There is no suspension between the caller's check of its own condition and this
    // subscription, so on the connection's executor no event can fall into the gap.
    auto rx = c.events.subscribe();
    if (c.closed) co_return false;
    const bool alive = co_await rx.changed();
    co_return alive;
}

Result<void> closed_error(const Conn& c) {
    return make_error(c.closed ? *c.closed : std::string("connection closed"));
}

bool is_ip_literal(const std::string& host) {
    boost::system::error_code ec;
    asio::ip::make_address(host, ec);
    return !ec;
}

}  // namespace detail

using detail::Conn;

// ---- streams --------------------------------------------------------------------------------

asio::awaitable<Result<std::size_t>> Stream::read_some(std::span<std::uint8_t> out) {
    // Buffered bytes come first, then a reset, the end of the stream (0) and the connection's
    // close, so data that arrived before any of these is still delivered. An empty out also gives
    // 0 while data is buffered.
    auto& c = *c_;
    for (;;) {
        // Looked up again on each turn, because the entry may have been erased during the wait.
        auto it = c.streams.find(id_);
        if (it == c.streams.end()) co_return make_error("unknown stream");
        auto& st = it->second;
        if (!st.rx.empty()) {
            const std::size_t n = std::min(out.size(), st.rx.size());
            std::copy_n(st.rx.begin(), n, out.begin());
            st.rx.erase(st.rx.begin(), st.rx.begin() + static_cast<std::ptrdiff_t>(n));
            // The window reopens as the application consumes, not as packets arrive.
            c.extend_after_read(id_, n);
            c.flush();
            co_return n;
        }
        if (st.reset) co_return make_error("stream reset by peer");
        if (st.rx_fin) co_return std::size_t{0};
        if (c.closed) co_return make_error(*c.closed);
        const bool alive = co_await detail::next_event(c);
        if (!alive && !c.closed) co_return make_error("connection released");
    }
}

asio::awaitable<Result<void>> Stream::read_exact(std::span<std::uint8_t> out) {
    std::size_t got = 0;
    while (got < out.size()) {
        auto n = co_await read_some(out.subspan(got));
        if (!n) co_return n.error();
        // Zero can only mean the end here, since the remaining span is not empty inside the loop.
        // On an error the first got bytes have already been taken from the stream.
        if (*n == 0) co_return make_error("stream ended early");
        got += *n;
    }
    co_return Result<void>{};
}

asio::awaitable<Result<void>> Stream::write(std::span<const std::uint8_t> bytes) {
    auto& c = *c_;
    if (c.closed) co_return detail::closed_error(c);
    auto& tx = c.streams[id_].tx;
    if (tx.fin) co_return make_error("stream already finished");
    // Copied, so the caller's buffer is not needed once the bytes are queued. A successful return
    // means queued, not delivered.
    tx.chunks.push_back({tx.queued, std::vector<std::uint8_t>(bytes.begin(), bytes.end())});
    tx.queued += bytes.size();
    c.flush();
    // Example: of 3 MiB written, the first flush passes on 1.5 MiB. The other 1.5 MiB is above the
    // 1 MiB limit, so the call waits until at most 1 MiB is unsent.
    while (!c.closed && c.streams[id_].tx.queued - c.streams[id_].tx.sent > kMaxUnsentPerStream) {
        const bool alive = co_await detail::next_event(c);
        if (!alive) break;
    }
    if (c.closed) co_return detail::closed_error(c);
    co_return Result<void>{};
}

Result<void> Stream::finish() {
    auto& c = *c_;
    if (c.closed) return detail::closed_error(c);
    // Bytes already queued still go out ahead of the FIN, and further writes are refused. Reading
    // is not affected.
    c.streams[id_].tx.fin = true;
    c.flush();
    return {};
}

void Stream::stop_reading(std::uint64_t code) {
    auto& c = *c_;
    auto it = c.streams.find(id_);
    // Lets maybe_reap() drop a peer's unidirectional stream when its handle goes, without waiting
    // for the end of its data.
    if (it != c.streams.end()) it->second.read_stopped = true;
    if (c.conn && !c.closed) {
        ngtcp2_conn_shutdown_stream_read(c.conn, id_, code);
        c.flush();
    }
}

// handle_ points at no object; its deleter is there to call release_stream(). The captured c keeps
// the connection in place for that call.
Stream::Stream(std::shared_ptr<detail::Conn> c, std::int64_t id)
    : c_(c), id_(id), handle_(nullptr, [c, id](void*) { c->release_stream(id); }) {}

// ---- connections ----------------------------------------------------------------------------

namespace {

template <class Open>
asio::awaitable<Result<Stream>> open_stream(std::shared_ptr<Conn> c, Open open) {
    for (;;) {
        if (c->closed) co_return detail::closed_error(*c).error();
        std::int64_t sid = -1;
        const int rv = open(c->conn, &sid);
        if (rv == 0) {
            // Creates the entry that read_some() looks for; without it a read would fail as an
            // unknown stream.
            c->streams[sid];
            co_return Stream(c, sid);
        }
        // A used-up stream limit is the one error worth waiting for, since the peer can raise it;
        // any other result is final.
        if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED)
            co_return make_error(std::string("cannot open stream: ") + ngtcp2_strerror(rv));
        const bool alive = co_await detail::next_event(*c);
        if (!alive && !c->closed) co_return make_error("connection released");
    }
}

asio::awaitable<Result<Stream>> accept_stream(std::shared_ptr<Conn> c,
                                              std::deque<std::int64_t> Conn::*queue) {
    for (;;) {
        // The member pointer selects the kind of stream. The queue is checked before closed, so
        // streams that arrived before the close can still be taken.
        auto& q = (*c).*queue;
        if (!q.empty()) {
            const auto sid = q.front();
            q.pop_front();
            co_return Stream(c, sid);
        }
        if (c->closed) co_return detail::closed_error(*c).error();
        const bool alive = co_await detail::next_event(*c);
        if (!alive && !c->closed) co_return make_error("connection released");
    }
}

}  // namespace

asio::awaitable<Result<Stream>> Connection::open_bidi_stream() {
    co_return co_await open_stream(c_, [](ngtcp2_conn* conn, std::int64_t* sid) {
        return ngtcp2_conn_open_bidi_stream(conn, sid, nullptr);
    });
}

asio::awaitable<Result<Stream>> Connection::open_uni_stream() {
    co_return co_await open_stream(c_, [](ngtcp2_conn* conn, std::int64_t* sid) {
        return ngtcp2_conn_open_uni_stream(conn, sid, nullptr);
    });
}

asio::awaitable<Result<Stream>> Connection::accept_uni_stream() {
    co_return co_await accept_stream(c_, &Conn::incoming_uni);
}

asio::awaitable<Result<Stream>> Connection::accept_bidi_stream() {
    co_return co_await accept_stream(c_, &Conn::incoming_bidi);
}

asio::awaitable<Result<std::vector<std::uint8_t>>> Connection::recv_datagram() {
    auto c = c_;
    for (;;) {
        if (!c->datagrams_in.empty()) {
            auto d = std::move(c->datagrams_in.front());
            c->datagrams_in.pop_front();
            co_return d;
        }
        if (c->closed) co_return detail::closed_error(*c).error();
        const bool alive = co_await detail::next_event(*c);
        if (!alive && !c->closed) co_return make_error("connection released");
    }
}

Result<void> Connection::send_datagram(std::span<const std::uint8_t> payload) {
    if (c_->closed) return detail::closed_error(*c_);
    // The peer's parameters exist only once it has sent them in the handshake, so null is treated
    // like a peer without datagram support.
    const auto* params = ngtcp2_conn_get_remote_transport_params(c_->conn);
    if (!params || params->max_datagram_frame_size == 0)
        return make_error("peer does not take datagrams");
    if (payload.size() > 1150) return make_error("datagram too large");
    c_->datagrams_out.emplace_back(payload.begin(), payload.end());
    c_->schedule_flush();
    return {};
}

std::optional<std::vector<std::uint8_t>> Connection::try_recv_datagram() {
    if (!c_ || c_->datagrams_in.empty()) return std::nullopt;
    auto d = std::move(c_->datagrams_in.front());
    c_->datagrams_in.pop_front();
    return d;
}

std::optional<Stream> Connection::try_accept_uni_stream() {
    if (!c_ || c_->incoming_uni.empty()) return std::nullopt;
    const auto sid = c_->incoming_uni.front();
    c_->incoming_uni.pop_front();
    return Stream(c_, sid);
}

std::size_t Connection::datagrams_queued() const {
    return c_ ? c_->datagrams_out.size() : 0;
}

// Counts states not yet reaped, including streams that have ended but still have a handle.
std::size_t Connection::stream_states() const {
    return c_ ? c_->streams.size() : 0;
}

void Connection::close(std::uint64_t app_code, std::string_view reason) {
    if (c_) c_->close_app(app_code, reason);
}

std::optional<std::string> Connection::closed() const {
    return c_ ? c_->closed : std::nullopt;
}

std::string Connection::remote_address() const {
    return c_ ? c_->remote_text() : std::string();
}

std::string Connection::alpn() const {
    gnutls_datum_t p{};
    if (!c_ || gnutls_alpn_get_selected_protocol(c_->session, &p) != 0) return {};
    return std::string(reinterpret_cast<const char*>(p.data), p.size);
}

namespace {

ngtcp2_transport_params transport_params(bool server) {
    ngtcp2_transport_params p;
    ngtcp2_transport_params_default(&p);
    // These limits bind the peer: how much it may send and how many streams it may open. Reading
    // and finished streams raise them later. A client grants no bidirectional streams, so only the
    // client side opens those.
    p.initial_max_data = 16 * 1024 * 1024;
    p.initial_max_stream_data_bidi_local = 1024 * 1024;
    p.initial_max_stream_data_bidi_remote = 1024 * 1024;
    p.initial_max_stream_data_uni = 2 * 1024 * 1024;
    p.initial_max_streams_bidi = server ? 256 : 0;
    p.initial_max_streams_uni = 1000;
    p.max_idle_timeout = 30 * NGTCP2_SECONDS;
    p.max_datagram_frame_size = 65535;
    p.active_connection_id_limit = 7;
    return p;
}

// Releasing the last user handle stops the connection's I/O without a close.
Connection make_handle(std::shared_ptr<Conn> c) {
    // The new shared_ptr has its own count, for user handles alone; Connection copies and the
    // streams made from them share it. At zero the deleter stops the I/O while keep still holds
    // the Conn, which then lives until its loops end. shared_from_this() goes on using the
    // original count.
    auto* raw = c.get();
    return Connection(std::shared_ptr<Conn>(raw, [keep = std::move(c)](Conn*) mutable {
        keep->stop_io();
        keep.reset();
    }));
}

}  // namespace

asio::awaitable<Result<Connection>> connect(udp::endpoint remote, ClientOptions options) {
    auto ex = co_await asio::this_coro::executor;
    auto c = std::make_shared<Conn>(ex);
    c->socket = std::make_shared<udp::socket>(ex);
    boost::system::error_code ec;
    c->socket->open(remote.protocol(), ec);
    // Connecting a UDP socket sends nothing. It fixes the peer, gives local_endpoint() a real
    // address, and lets ICMP errors reach client_read_loop.
    if (!ec) c->socket->connect(remote, ec);
    if (ec) co_return make_error("QUIC endpoint: " + ec.message());
    c->local = c->socket->local_endpoint(ec);
    c->remote = remote;
    c->verify_name = options.server_name;

    // TLS: the system's roots, or SSL_CERT_FILE as OpenSSL would read it.
    gnutls_certificate_allocate_credentials(&c->cred);
    // An unset or empty variable means the system's roots. GnuTLS returns the number of
    // certificates loaded, so a file without one fails as well.
    if (const char* file = std::getenv("SSL_CERT_FILE"); file && *file) {
        if (gnutls_certificate_set_x509_trust_file(c->cred, file, GNUTLS_X509_FMT_PEM) <= 0) {
            co_return make_error(std::string("cannot read trusted certificates from ") + file);
        }
    } else {
        gnutls_certificate_set_x509_system_trust(c->cred);
    }
    gnutls_init(&c->session, GNUTLS_CLIENT);
    if (ngtcp2_crypto_gnutls_configure_client_session(c->session) != 0 ||
        gnutls_priority_set_direct(c->session, kPriority, nullptr) != 0 ||
        gnutls_credentials_set(c->session, GNUTLS_CRD_CERTIFICATE, c->cred) != 0) {
        co_return make_error("QUIC TLS configuration failed");
    }
    c->conn_ref = ngtcp2_crypto_conn_ref{detail::get_conn, c.get()};
    gnutls_session_set_ptr(c->session, &c->conn_ref);
    gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(options.alpn.data()),
                        static_cast<unsigned>(options.alpn.size())};
    gnutls_alpn_set_protocols(c->session, &alpn, 1, GNUTLS_ALPN_MANDATORY);
    // The TLS server name extension takes DNS names only, so an address is not sent. It is still
    // passed to the certificate check below.
    if (!detail::is_ip_literal(options.server_name)) {
        gnutls_server_name_set(c->session, GNUTLS_NAME_DNS, options.server_name.data(),
                               options.server_name.size());
    }
    // GnuTLS holds on to this pointer instead of copying the name, which is why the name is kept
    // in the Conn.
    gnutls_session_set_verify_cert(c->session, c->verify_name.c_str(), 0);

    ngtcp2_cid dcid, scid;
    dcid.datalen = 18;
    random_bytes(dcid.data, dcid.datalen);
    scid.datalen = kScidLen;
    random_bytes(scid.data, scid.datalen);
    ngtcp2_settings settings;
    ngtcp2_settings_default(&settings);
    settings.initial_ts = now_ts();
    ngtcp2_transport_params params = transport_params(false);
    params.max_idle_timeout =
        static_cast<ngtcp2_duration>(options.idle_timeout.count()) * NGTCP2_SECONDS;
    auto cb = detail::callbacks(false);
    ngtcp2_path path = c->path();
    if (ngtcp2_conn_client_new(&c->conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &settings,
                               &params, nullptr, c.get()) != 0) {
        co_return make_error("QUIC connection setup failed");
    }
    ngtcp2_conn_set_tls_native_handle(c->conn, c->session);
    ngtcp2_conn_set_keep_alive_timeout(
        c->conn, static_cast<ngtcp2_duration>(options.keep_alive.count()) * NGTCP2_SECONDS);

    // From here on the loops keep the Conn alive. The error returns above need no cleanup, because
    // the last reference goes there and ~Conn frees what was set.
    c->tasks.push_back(rt::TaskHandle::spawn(ex, c->client_read_loop(), "quic read"));
    c->tasks.push_back(rt::TaskHandle::spawn(ex, c->timer_loop(), "quic timer"));
    // Made before the wait, so that a failed handshake or a cancelled connect() drops the handle
    // and thereby stops both loops.
    auto handle = make_handle(c);
    c->flush();
    while (!c->handshake_done && !c->closed) {
        const bool alive = co_await detail::next_event(*c);
        if (!alive) break;
    }
    if (!c->handshake_done) co_return detail::closed_error(*c).error();
    co_return handle;
}

// ---- server -----------------------------------------------------------------------------------

namespace detail {

// State of one listening socket. The read loop and its connections share the strand, so the map
// and queues need no lock. A Conn moves from handshaking to ready and then to a user handle, while
// by_cid routes its packets.
struct ServerState : std::enable_shared_from_this<ServerState> {
    rt::Executor strand;
    std::shared_ptr<udp::socket> socket;
    gnutls_certificate_credentials_t cred = nullptr;
    std::vector<std::string> alpns;
    std::vector<gnutls_datum_t> alpn_datums;
    // One connection has several keys: the id the client first chose, ours, and those added
    // through on_new_cid.
    std::map<std::string, std::shared_ptr<Conn>> by_cid;
    std::deque<std::shared_ptr<Conn>> ready;
    std::vector<std::shared_ptr<Conn>> handshaking;
    rt::WatchSender<std::uint64_t> events;
    std::uint64_t event_count = 0;
    bool stopped = false;
    rt::TaskHandle reader;
    std::array<std::uint8_t, 64 * 1024> buf{};

    explicit ServerState(rt::Executor s)
        : strand(s), events(rt::watch<std::uint64_t>(s, 0).first) {}
    ~ServerState() {
        if (cred) gnutls_certificate_free_credentials(cred);
    }
    void bump() { events.send(++event_count); }

    static std::string key(const std::uint8_t* d, std::size_t n) {
        return std::string(reinterpret_cast<const char*>(d), n);
    }

    std::shared_ptr<Conn> create(const ngtcp2_pkt_hd& hd, const udp::endpoint& from) {
        auto c = std::make_shared<Conn>(strand);
        c->is_server = true;
        c->socket = socket;
        boost::system::error_code ec;
        c->local = socket->local_endpoint(ec);
        c->remote = from;
        gnutls_init(&c->session, GNUTLS_SERVER | GNUTLS_NO_AUTO_SEND_TICKET);
        if (ngtcp2_crypto_gnutls_configure_server_session(c->session) != 0 ||
            gnutls_priority_set_direct(c->session, kPriority, nullptr) != 0 ||
            gnutls_credentials_set(c->session, GNUTLS_CRD_CERTIFICATE, cred) != 0) {
            return nullptr;
        }
        c->conn_ref = ngtcp2_crypto_conn_ref{get_conn, c.get()};
        gnutls_session_set_ptr(c->session, &c->conn_ref);
        gnutls_alpn_set_protocols(c->session, alpn_datums.data(),
                                  static_cast<unsigned>(alpn_datums.size()),
                                  GNUTLS_ALPN_MANDATORY | GNUTLS_ALPN_SERVER_PRECEDENCE);
        ngtcp2_cid scid;
        scid.datalen = kScidLen;
        random_bytes(scid.data, scid.datalen);
        ngtcp2_settings settings;
        ngtcp2_settings_default(&settings);
        settings.initial_ts = now_ts();
        ngtcp2_transport_params params = transport_params(true);
        // The client compares this with the id it put in its first packet and fails the handshake
        // on a mismatch.
        params.original_dcid = hd.dcid;
        params.stateless_reset_token_present = 1;
        random_bytes(params.stateless_reset_token, sizeof params.stateless_reset_token);
        auto cb = callbacks(true);
        ngtcp2_path path = c->path();
        // hd.scid is the client's own id and so the destination of our packets; scid is the one it
        // will address us by.
        if (ngtcp2_conn_server_new(&c->conn, &hd.scid, &scid, &path, hd.version, &cb, &settings,
                                   &params, nullptr, c.get()) != 0) {
            return nullptr;
        }
        ngtcp2_conn_set_tls_native_handle(c->conn, c->session);
        // Weak, because the map owns the Conn and the Conn owns these functions; strong references
        // would form a cycle and keep both alive.
        std::weak_ptr<ServerState> weak = weak_from_this();
        std::weak_ptr<Conn> wc = c;
        c->on_new_cid = [weak, wc](const ngtcp2_cid& cid) {
            if (auto s = weak.lock()) s->by_cid[key(cid.data, cid.datalen)] = wc.lock();
        };
        c->on_gone = [weak, wc] {
            auto s = weak.lock();
            auto conn = wc.lock();
            if (!s || !conn) return;
            std::erase_if(s->by_cid, [&](const auto& kv) { return kv.second == conn; });
        };
        // Until our id reaches the client, it keeps using the one it chose, so a repeated first
        // packet must find this Conn instead of creating a second.
        by_cid[key(hd.dcid.data, hd.dcid.datalen)] = c;
        by_cid[key(scid.data, scid.datalen)] = c;
        c->tasks.push_back(rt::TaskHandle::spawn(strand, c->timer_loop(), "quic server timer"));
        handshaking.push_back(c);
        return c;
    }

    asio::awaitable<void> read_loop() {
        auto self = shared_from_this();
        while (!stopped) {
            udp::endpoint from;
            auto [ec, n] = co_await socket->async_receive_from(asio::buffer(buf), from, use_tuple);
            if (stopped || ec == asio::error::operation_aborted) break;
            if (ec) continue;
            ngtcp2_version_cid vc;
            const int rv = ngtcp2_pkt_decode_version_cid(&vc, buf.data(), n, kScidLen);
            if (rv != 0) continue;
            // A copy of the pointer, because stop_io() below erases the map entries and the Conn
            // must outlive that.
            std::shared_ptr<Conn> c;
            if (auto it = by_cid.find(key(vc.dcid, vc.dcidlen)); it != by_cid.end()) c = it->second;
            if (!c) {
                ngtcp2_pkt_hd hd;
                // For an unknown id, only a packet that can open a connection creates one; others
                // are dropped without a reply.
                if (ngtcp2_accept(&hd, buf.data(), n) != 0) continue;
                c = create(hd, from);
                if (!c) continue;
            }
            const bool alive = c->on_packet(buf.data(), n, from);
            if (!alive && !c->io_stopped) {
                c->flush();
                c->stop_io();
            }
            // Handshakes that completed become acceptable connections.
            for (auto it = handshaking.begin(); it != handshaking.end();) {
                if ((*it)->handshake_done || (*it)->closed) {
                    // A handshake that ended in a close leaves the list without reaching accept().
                    // bump() wakes accept() in both cases, and it waits again if ready is empty.
                    if ((*it)->handshake_done && !(*it)->closed) ready.push_back(*it);
                    it = handshaking.erase(it);
                    bump();
                } else {
                    ++it;
                }
            }
        }
    }
};

}  // namespace detail

Result<Server> Server::start(rt::Executor ex, ServerOptions options) {
    auto strand = rt::Executor(asio::make_strand(ex));
    auto s = std::make_shared<detail::ServerState>(strand);
    gnutls_certificate_allocate_credentials(&s->cred);
    gnutls_datum_t cert{reinterpret_cast<unsigned char*>(options.cert_pem.data()),
                        static_cast<unsigned>(options.cert_pem.size())};
    gnutls_datum_t key{reinterpret_cast<unsigned char*>(options.key_pem.data()),
                       static_cast<unsigned>(options.key_pem.size())};
    if (gnutls_certificate_set_x509_key_mem(s->cred, &cert, &key, GNUTLS_X509_FMT_PEM) < 0) {
        return make_error("QUIC server: cannot load certificate and key");
    }
    s->alpns = options.alpns;
    // Done only after alpns has its final content, because the datums hold raw pointers into its
    // strings.
    for (auto& a : s->alpns) {
        s->alpn_datums.push_back(gnutls_datum_t{reinterpret_cast<unsigned char*>(a.data()),
                                                static_cast<unsigned>(a.size())});
    }
    s->socket = std::make_shared<udp::socket>(strand);
    boost::system::error_code ec;
    const auto address = asio::ip::make_address(options.bind_address, ec);
    if (ec) return make_error("QUIC server: " + ec.message());
    s->socket->open(address.is_v6() ? udp::v6() : udp::v4(), ec);
    if (!ec) s->socket->bind(udp::endpoint(address, options.port), ec);
    if (ec) return make_error("QUIC server: " + ec.message());
    s->reader = rt::TaskHandle::spawn(strand, s->read_loop(), "quic server read");
    Server out;
    out.s_ = s;
    return out;
}

std::uint16_t Server::port() const {
    // Asks the socket, so a server started with port 0 reports the number the system chose.
    boost::system::error_code ec;
    return s_->socket->local_endpoint(ec).port();
}

// Calls on accepted connections belong on this strand, since their state is kept there without
// locks.
rt::Executor Server::executor() const {
    return s_->strand;
}

asio::awaitable<Result<Connection>> Server::accept() {
    auto s = s_;
    for (;;) {
        if (!s->ready.empty()) {
            auto c = std::move(s->ready.front());
            s->ready.pop_front();
            co_return make_handle(std::move(c));
        }
        if (s->stopped) co_return make_error("server stopped");
        auto rx = s->events.subscribe();
        const bool alive = co_await rx.changed();
        if (!alive) co_return make_error("server stopped");
    }
}

void Server::stop() {
    if (!s_) return;
    auto done = std::make_shared<std::promise<void>>();
    asio::post(s_->strand, [s = s_, done] {
        // A second stop() finds the flag set and skips the teardown, but still fulfils its own
        // promise.
        if (!s->stopped) {
            s->stopped = true;
            // Closing a connection removes it from the map: close from a copy.
            auto conns = std::move(s->by_cid);
            s->by_cid.clear();
            // close_app() sends through the shared socket, so this loop has to run before the
            // socket is closed. A connection listed under several ids is closed at the first and
            // skipped at the others.
            for (auto& [k, c] : conns) {
                if (c && !c->closed) c->close_app(0, "server stopping");
            }
            s->ready.clear();
            s->handshaking.clear();
            boost::system::error_code ignored;
            s->socket->close(ignored);
            // Wakes waiting accept() calls, which then find ready empty and stopped set.
            s->bump();
            s->events.close();
        }
        done->set_value();
    });
    // Waits (briefly) so that a runtime torn down right after stop() finds nothing parked; a
    // caller on the server's own strand does not wait for itself.
    done->get_future().wait_for(std::chrono::seconds(2));
}

}  // namespace quorvane::quic
