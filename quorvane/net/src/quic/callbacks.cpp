// What ngtcp2 tells a connection: crypto (the GnuTLS helper's), new connection IDs, stream data,
// stream openings and closings, acknowledgements, flow-control credit, datagrams. Callbacks only
// record what happened; the connection acts on it after ngtcp2 returns.
#include "conn.hpp"

#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

namespace quorvane::quic::detail {

namespace {

// The pointer given to ngtcp2 when the connection was made. It is not owning; ~Conn deletes the
// ngtcp2_conn, so no callback can outlive its Conn.
Conn* conn_of(void* user_data) {
    return static_cast<Conn*>(user_data);
}

}  // namespace

// The crypto helper starts from the TLS session and finds the QUIC connection through this
// reference, so its user_data must be the Conn itself.
ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) {
    return static_cast<Conn*>(ref->user_data)->conn;
}

namespace {

// The nonce level is enough here because ngtcp2 asks this callback only for values that need not
// be secret; connection IDs and reset tokens use random_bytes().
void rand_cb(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) {
    gnutls_rnd(GNUTLS_RND_NONCE, dest, len);
}

int get_new_connection_id_cb(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen,
                             void* ud) {
    random_bytes(cid->data, cidlen);
    cid->datalen = cidlen;
    // The token must be unpredictable: whoever knows it can end the connection with a stateless
    // reset.
    random_bytes(token, NGTCP2_STATELESS_RESET_TOKENLEN);
    auto* c = conn_of(ud);
    // Runs after the ID is filled in, since the hook receives the finished value; it may be unset.
    if (c->on_new_cid) c->on_new_cid(*cid);
    return 0;
}

int handshake_completed_cb(ngtcp2_conn*, void* ud) {
    conn_of(ud)->handshake_done = true;
    return 0;
}

// Bit 0 of a stream ID names the opener: 0 for the client, 1 for the server. Stream 5 (binary 101)
// is thus local on a server and the peer's on a client.
bool locally_initiated(const Conn& c, std::int64_t sid) {
    return ((sid & 1) != 0) == c.is_server;
}

int recv_stream_data_cb(ngtcp2_conn*, std::uint32_t flags, std::int64_t sid, std::uint64_t,
                        const std::uint8_t* data, std::size_t len, void* ud, void*) {
    auto* c = conn_of(ud);
    auto& st = c->streams[sid];
    // ngtcp2 delivers stream data in order, so appending is enough and the offset goes unused. No
    // window credit is given here; extend_after_read() returns it as the application consumes.
    st.rx.insert(st.rx.end(), data, data + len);
    c->wake(st);
    if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) {
        st.rx_fin = true;
        // May erase the state, so st must not be used afterwards.
        c->maybe_reap(c->streams.find(sid));
    }
    return 0;
}

int stream_open_cb(ngtcp2_conn*, std::int64_t sid, void* ud) {
    auto* c = conn_of(ud);
    auto& st = c->streams[sid];
    st.peer_opened = true;
    // Streams and datagrams draw from one counter, which makes their order comparable: a stream
    // numbered 7 came before a datagram numbered 8.
    st.arrival = ++c->arrivals;
    // Bit 1 of the ID marks a unidirectional stream: 2 and 3 go to the first queue, 0 and 1 to the
    // second.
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
    // Passes the end of the acknowledged range: offset 1000 with length 500 gives 1500. The state
    // may already be gone, as acknowledgements can follow a release.
    if (it != c->streams.end()) it->second.tx.acked(offset + len);
    return 0;
}

int stream_close_cb(ngtcp2_conn* conn, std::uint32_t, std::int64_t sid, std::uint64_t, void* ud,
                    void*) {
    auto* c = conn_of(ud);
    // A peer's bidirectional stream gives its credit back as soon as it closes, whereas a
    // unidirectional one waits for maybe_reap().
    if (!locally_initiated(*c, sid) && !(sid & 2)) ngtcp2_conn_extend_max_streams_bidi(conn, 1);
    auto it = c->streams.find(sid);
    if (it != c->streams.end()) {
        it->second.rx_fin = true;
        // Both directions are marked as over, because ngtcp2 takes and delivers nothing more for
        // this stream.
        it->second.tx.sent = it->second.tx.queued;
        it->second.tx.fin_sent = true;
        it->second.transport_closed = true;
        c->wake(it->second);
        // Comes last: it needs transport_closed set, and it may erase the entry that the iterator
        // points to.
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
    c->wake(it->second);
    c->maybe_reap(it);
    return 0;
}

int recv_datagram_cb(ngtcp2_conn*, std::uint32_t, const std::uint8_t* data, std::size_t len,
                     void* ud) {
    auto* c = conn_of(ud);
    c->datagrams_in.emplace_back(data, data + len);
    // One number per payload, in the same order: the two queues must be popped together or the
    // arrival order is lost.
    c->datagram_arrivals.push_back(++c->arrivals);
    return 0;
}

int extend_max_stream_data_cb(ngtcp2_conn*, std::int64_t sid, std::uint64_t, void* ud, void*) {
    auto* c = conn_of(ud);
    auto it = c->streams.find(sid);
    // A stream whose state is gone is reported as having nothing to send.
    c->sending.credit(sid, it != c->streams.end() && it->second.tx.pending());
    return 0;
}

int extend_streams_cb(ngtcp2_conn*, std::uint64_t, void*) {
    return 0;
}

}  // namespace

// Builds the table for one role. Entries not set stay null, and ngtcp2 requires the handshake
// entries of the role: the client's first packet and Retry handling, or the server's reading of
// that first packet.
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

}  // namespace quorvane::quic::detail
