// Opening a client connection: a UDP socket of its own, the TLS session, the handshake.
#include "conn.hpp"
#include "tls.hpp"

#include <boost/asio/this_coro.hpp>

namespace quorvane::quic {

namespace detail {

ngtcp2_transport_params transport_params(bool server) {
    ngtcp2_transport_params p;
    ngtcp2_transport_params_default(&p);
    p.initial_max_data = kInitialMaxData;
    p.initial_max_stream_data_bidi_local = kInitialMaxStreamDataBidi;
    p.initial_max_stream_data_bidi_remote = kInitialMaxStreamDataBidi;
    p.initial_max_stream_data_uni = kInitialMaxStreamDataUni;
    // With 0 from a client, a server cannot open bidirectional streams towards it.
    p.initial_max_streams_bidi = server ? kServerMaxStreamsBidi : 0;
    p.initial_max_streams_uni = kMaxStreamsUni;
    // A default only: connect() replaces it with the caller's timeout.
    p.max_idle_timeout = kDefaultIdleTimeout;
    p.max_datagram_frame_size = kMaxDatagramFrameSize;
    p.active_connection_id_limit = kActiveConnectionIdLimit;
    return p;
}

// Gives the application a second owner group over the same Conn. The I/O loops hold the first
// through shared_from_this(), so counting them would keep an abandoned connection alive. When the
// last handle goes, the deleter stops the I/O, the loops end and the Conn can be freed.
Connection make_handle(std::shared_ptr<Conn> c) {
    auto* raw = c.get();
    return Connection(std::shared_ptr<Conn>(raw, [keep = std::move(c)](Conn*) mutable {
        keep->stop_io();
        keep.reset();
    }));
}

}  // namespace detail

using detail::Conn;

boost::asio::awaitable<Result<Connection>> connect(detail::udp::endpoint remote,
                                                   ClientOptions options) {
    auto ex = co_await boost::asio::this_coro::executor;
    auto c = std::make_shared<Conn>(ex);
    c->socket = std::make_shared<detail::udp::socket>(ex);
    boost::system::error_code ec;
    c->socket->open(remote.protocol(), ec);
    if (!ec) c->socket->connect(remote, ec);
    // Bursts are drained without waiting (the reads that wait are asynchronous anyway).
    if (!ec) c->socket->non_blocking(true, ec);
    if (ec) co_return make_error("QUIC endpoint: " + ec.message());
    c->local = c->socket->local_endpoint(ec);
    c->fd = c->socket->native_handle();
    c->incoming = std::make_unique<detail::Conn::Incoming>();
    c->remote = remote;
    c->verify_name = options.server_name;

    gnutls_certificate_allocate_credentials(&c->cred);
    if (auto trusted = detail::load_client_trust(c->cred, options.trust); !trusted)
        co_return trusted.error();
    if (auto session = detail::setup_client_session(*c, options.alpn); !session)
        co_return session.error();

    ngtcp2_cid dcid, scid;
    dcid.datalen = detail::kInitialDcidLen;
    detail::random_bytes(dcid.data, dcid.datalen);
    scid.datalen = detail::kScidLen;
    detail::random_bytes(scid.data, scid.datalen);
    ngtcp2_settings settings;
    ngtcp2_settings_default(&settings);
    settings.initial_ts = detail::now_ts();
    // A paced read takes the packets of a whole interval at once, and the flush after it answers
    // them with one acknowledgement (ngtcp2 acknowledges every second packet at once, so the
    // burst needs no delayed-acknowledgement timer).
    c->receive_pace = options.receive_pace;
    ngtcp2_transport_params params = detail::transport_params(false);
    params.max_udp_payload_size = detail::kReceiveSlotSize;
    params.max_idle_timeout =
        static_cast<ngtcp2_duration>(options.idle_timeout.count()) * NGTCP2_MILLISECONDS;
    auto cb = detail::callbacks(false);
    ngtcp2_path path = c->path();
    if (ngtcp2_conn_client_new(&c->conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &settings,
                               &params, nullptr, c.get()) != 0) {
        co_return make_error("QUIC connection setup failed");
    }
    ngtcp2_conn_set_tls_native_handle(c->conn, c->session);
    ngtcp2_conn_set_keep_alive_timeout(
        c->conn, static_cast<ngtcp2_duration>(options.keep_alive.count()) * NGTCP2_MILLISECONDS);

    c->tasks.push_back(rt::TaskHandle::spawn(ex, c->client_read_loop(), "quic read"));
    c->tasks.push_back(rt::TaskHandle::spawn(ex, c->timer_loop(), "quic timer"));
    auto handle = detail::make_handle(c);
    c->flush();
    while (!c->handshake_done && !c->closed) {
        const bool alive = co_await detail::next_event(*c);
        if (!alive) break;
    }
    if (!c->handshake_done) co_return detail::closed_error(*c);
    co_return handle;
}

}  // namespace quorvane::quic
