#pragma once
// One QUIC connection's state, shared by the client, the server and the stream and connection
// handles: the ngtcp2 connection and its TLS session, the streams, the datagram queues, the
// packet I/O and the expiry timer. Everything here runs on the connection's strand.
#include "constants.hpp"
#include "send_scheduler.hpp"

#include "quorvane/net/quic.hpp"
#include "quorvane/rt/task.hpp"
#include "quorvane/rt/watch.hpp"

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <array>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvane::quic::detail {

namespace asio = boost::asio;
using udp = asio::ip::udp;

ngtcp2_tstamp now_ts();
void random_bytes(std::uint8_t* dest, std::size_t len);

// What a stream has queued for sending. Chunks stay where they are (a deque never moves its
// elements) because ngtcp2 points into them until they are acknowledged.
struct ChunkedSend {
    struct Chunk {
        std::uint64_t offset;
        std::vector<std::uint8_t> data;
    };
    std::deque<Chunk> chunks;
    std::uint64_t queued = 0;  // total bytes queued
    std::uint64_t sent = 0;    // handed to ngtcp2
    bool fin = false;
    bool fin_sent = false;

    bool pending() const { return sent < queued || (fin && !fin_sent); }
    void acked(std::uint64_t upto) {
        while (!chunks.empty() && chunks.front().offset + chunks.front().data.size() <= upto) {
            chunks.pop_front();
        }
    }
};

struct StreamState {
    std::deque<std::uint8_t> rx;
    bool rx_fin = false;
    bool reset = false;
    ChunkedSend tx;
    bool peer_opened = false;
    bool read_stopped = false;
    bool transport_closed = false;  // ngtcp2 is done with it
    bool released = false;          // no Stream handle refers to it any more
    // The stream's own wake-up, made when a reader or writer first waits on it: a packet for one
    // stream wakes only that stream's tasks, not every task of the connection.
    std::optional<rt::WatchSender<std::uint64_t>> wake;
    std::uint64_t wakes = 0;
    bool waiting = false;       // a task waits on `wake` now
    std::uint64_t arrival = 0;  // for a peer's stream: its place among the connection's arrivals
};

struct Conn : std::enable_shared_from_this<Conn> {
    rt::Executor ex;
    bool is_server = false;
    ngtcp2_conn* conn = nullptr;
    gnutls_session_t session = nullptr;
    gnutls_certificate_credentials_t cred = nullptr;  // owned by clients only
    ngtcp2_crypto_conn_ref conn_ref{};
    std::string verify_name;
    std::shared_ptr<udp::socket> socket;
    // The socket's descriptor, for the calls Asio has no batch form of; it stays valid while a
    // paced client takes its socket out of the reactor.
    int fd = -1;
    udp::endpoint local;
    udp::endpoint remote;
    asio::steady_timer timer;
    std::map<std::int64_t, StreamState> streams;
    SendScheduler sending;
    std::deque<std::int64_t> incoming_uni;
    std::deque<std::int64_t> incoming_bidi;
    std::deque<std::vector<std::uint8_t>> datagrams_in;
    std::deque<std::uint64_t> datagram_arrivals;  // beside datagrams_in
    // Counts peer streams and datagrams as they arrive, so that a reader of both can take them
    // in that order even when one burst of packets brought several.
    std::uint64_t arrivals = 0;
    std::deque<std::vector<std::uint8_t>> datagrams_out;
    std::optional<CloseInfo> closed;
    bool handshake_done = false;
    bool io_stopped = false;
    rt::WatchSender<std::uint64_t> events;
    std::uint64_t event_count = 0;
    // True once the connection has ended: waiting for the end costs no wake-up per packet.
    rt::WatchSender<bool> ended;
    std::array<std::uint8_t, kReceiveBuffer> rxbuf{};
    std::function<void(const ngtcp2_cid&)> on_new_cid;  // server routing
    std::function<void()> on_gone;                      // server routing
    std::vector<rt::TaskHandle> tasks;
    bool flush_posted = false;
    std::optional<ngtcp2_tstamp> timer_armed_at;  // the pending expiry, while the timer waits
    bool expiry_posted = false;                   // a due expiry is on its way through the strand
    bool handling_expiry = false;  // on_expiry() is running: a due expiry goes to the timer
    // Paced reading (ClientOptions::receive_pace): the pause timer, and what decides a pause.
    std::chrono::steady_clock::duration receive_pace{};
    asio::steady_timer pace_timer;
    std::chrono::steady_clock::time_point last_burst{};
    std::size_t last_burst_packets = 0;
    bool drained_empty = false;  // the last read stopped because nothing more was waiting
    // When we last sent stream data: replies to it (and the traffic of a conversation) are read
    // at once, so reading is paced only after a whole interval without a send of ours.
    std::chrono::steady_clock::time_point last_stream_send{};
    bool pausing = false;  // the read loop waits out a pause now
    // What came over the last interval: a feed of small packets, or something else.
    std::chrono::steady_clock::time_point window_start{};
    std::size_t window_packets = 0;
    std::size_t window_bytes = 0;
    bool small_packets = false;
    void note_burst(std::size_t packets, std::size_t bytes);
    struct Incoming {
        std::array<std::array<std::uint8_t, kReceiveSlotSize>, kReceiveSlots> slots;
    };
    std::unique_ptr<Incoming> incoming;  // a client's burst buffers
    struct Outgoing {
        std::array<std::array<std::uint8_t, kMaxUdpPayload>, kPacketsPerSend> packets;
        std::array<std::size_t, kPacketsPerSend> lengths;
        std::size_t count = 0;
    };
    std::unique_ptr<Outgoing> outgoing = std::make_unique<Outgoing>();

    explicit Conn(rt::Executor e);
    ~Conn();

    // Wakes everything waiting on the connection itself (acceptors, openers, datagram readers).
    void bump() { events.send(++event_count); }
    // Wakes the tasks waiting on one stream.
    void wake(StreamState& st) {
        if (!st.waiting) return;
        st.waiting = false;
        st.wake->send(++st.wakes);
    }
    // At the end of the connection every stream's tasks look again.
    void wake_all_streams() {
        for (auto& [sid, st] : streams) wake(st);
    }

    // ---- streams (conn.cpp)
    void maybe_reap(std::map<std::int64_t, StreamState>::iterator it);
    void release_stream(std::int64_t sid);
    // Queues bytes (and/or the end) of a stream and sends what can go now.
    void queue_send(std::int64_t sid, std::vector<std::uint8_t> bytes, bool fin);
    void extend_after_read(std::int64_t sid, std::size_t n);

    // ---- packet I/O and the timer (conn.cpp)
    ngtcp2_path path();
    std::string remote_text() const;
    // Queues one packet; what is queued goes out with send_packets() (flush() calls it), in one
    // system call for a burst.
    void send_packet(const std::uint8_t* data, std::size_t len);
    void send_packets();
    // Hands one received packet to the transport; false once the connection is over. What it
    // makes possible (replies, woken readers) waits for packets_done(), so that a burst of
    // packets costs one flush and one wake-up.
    bool read_packet(const std::uint8_t* data, std::size_t len, const udp::endpoint& from);
    void packets_done();
    // Writes every packet ngtcp2 has for us now, then re-arms the timer.
    void flush();
    // Many sends in one turn of the strand go out together: datagrams share packets.
    void schedule_flush();
    void arm_timer();
    // Handles whatever ngtcp2 has due now and sends what that produces; false once the
    // connection is over.
    bool on_expiry();
    asio::awaitable<void> timer_loop();
    asio::awaitable<void> client_read_loop();
    // Whether the next read waits for the pace interval (see ClientOptions::receive_pace).
    bool pace_next_read() const;
    // The pause itself, with the socket out of the reactor meanwhile; sending stream data ends
    // it at once, since a reply may follow.
    asio::awaitable<void> pause_reading();
    void end_pause();
    // Reads what the socket holds now (up to a batch), counting packets and bytes; false once
    // the connection is over.
    bool drain_socket(std::size_t& packets, std::size_t& bytes);

    // ---- closing (conn.cpp)
    void mark_closed(CloseInfo why);
    CloseInfo peer_close_info();
    CloseInfo tls_failure_info();
    void close_with(const int* liberr, std::uint8_t tls_alert);
    void write_close(const ngtcp2_connection_close_error& e);
    void close_app(std::uint64_t code, std::string_view reason);
    void stop_io();

  private:
    // Stream frames, the streams taking turns (send_scheduler.cpp). False when the connection
    // failed meanwhile.
    bool write_streams(std::array<std::uint8_t, kMaxUdpPayload>& buf, ngtcp2_path& p,
                       ngtcp2_pkt_info& pi, ngtcp2_tstamp ts);
    void write_datagrams(std::array<std::uint8_t, kMaxUdpPayload>& buf, ngtcp2_path& p,
                         ngtcp2_pkt_info& pi, ngtcp2_tstamp ts);
};

// The ngtcp2 callbacks of a client or a server connection (callbacks.cpp).
ngtcp2_callbacks callbacks(bool server);
ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref);

// Our transport parameters (client.cpp).
ngtcp2_transport_params transport_params(bool server);

// Waits for the next event of the connection; false once nothing more can happen.
asio::awaitable<bool> next_event(Conn& c);
// Waits for the next event of one stream (data, credit, its end, the connection's end); false
// once nothing more can happen on it.
asio::awaitable<bool> next_stream_event(Conn& c, std::int64_t sid);
Error closed_error(const Conn& c);

// A user's handle: releasing the last one stops the connection's I/O without a close.
Connection make_handle(std::shared_ptr<Conn> c);

}  // namespace quorvane::quic::detail
