// The server side: one UDP socket for every connection, packets routed to their connection by
// destination connection ID, new connections for Initial packets, and the accept queue of
// connections whose handshake completed.
#include "conn.hpp"
#include "tls.hpp"

#include "quorvane/rt/tokens.hpp"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <future>

namespace quorvane::quic {

namespace asio = boost::asio;
using detail::Conn;
using detail::udp;

namespace detail {

// Runs a QUIC server on one strand. Server::start() binds the socket and spawns read_loop(), which
// passes each packet to dispatch(); that finds the connection in by_cid or has create() build one.
// A new connection waits in handshaking until read_loop() sees its handshake done and moves it to
// ready, and bump() then wakes accept() to take it. Nothing here is locked, so accept() has to run
// on executor(), while stop() posts its work to the strand.
struct ServerState : std::enable_shared_from_this<ServerState> {
    rt::Executor strand;
    std::shared_ptr<udp::socket> socket;
    gnutls_certificate_credentials_t cred = nullptr;
    std::vector<std::string> alpns;
    // Views into the strings of `alpns`, not copies: those strings must stay in place and
    // unchanged while sessions are still being set up from them.
    std::vector<gnutls_datum_t> alpn_datums;
    std::map<std::string, std::shared_ptr<Conn>> by_cid;
    std::deque<std::shared_ptr<Conn>> ready;
    std::vector<std::shared_ptr<Conn>> handshaking;
    rt::WatchSender<std::uint64_t> events;
    std::uint64_t event_count = 0;
    bool stopped = false;
    rt::TaskHandle reader;
    // Shared by every connection and holding one packet at a time, so a packet must be fully
    // dispatched before the next receive overwrites it.
    std::array<std::uint8_t, kReceiveBuffer> buf{};

    explicit ServerState(rt::Executor s)
        : strand(s), events(rt::watch<std::uint64_t>(s, 0).first) {}
    ~ServerState() {
        if (cred) gnutls_certificate_free_credentials(cred);
    }
    void bump() { events.send(++event_count); }

    // The length is passed explicitly because a connection ID is raw bytes and may contain zeros,
    // which would cut a C string short.
    static std::string key(const std::uint8_t* d, std::size_t n) {
        return std::string(reinterpret_cast<const char*>(d), n);
    }

    // Returns null on failure. The maps are filled only at the end, so a failed attempt leaves no
    // entry behind and the half-built connection goes away with `c`.
    std::shared_ptr<Conn> create(const ngtcp2_pkt_hd& hd, const udp::endpoint& from) {
        auto c = std::make_shared<Conn>(strand);
        c->is_server = true;
        c->socket = socket;
        c->fd = socket->native_handle();
        boost::system::error_code ec;
        c->local = socket->local_endpoint(ec);
        c->remote = from;
        if (!setup_server_session(*c, cred, alpn_datums)) return nullptr;
        ngtcp2_cid scid;
        scid.datalen = kScidLen;
        random_bytes(scid.data, scid.datalen);
        ngtcp2_settings settings;
        ngtcp2_settings_default(&settings);
        settings.initial_ts = now_ts();
        ngtcp2_transport_params params = transport_params(true);
        // The client compares this with the destination ID of its first Initial and gives up the
        // handshake if they differ.
        params.original_dcid = hd.dcid;
        params.stateless_reset_token_present = 1;
        random_bytes(params.stateless_reset_token, sizeof params.stateless_reset_token);
        auto cb = callbacks(true);
        ngtcp2_path path = c->path();
        // The peer's source ID becomes the destination of our packets, and `scid` is the ID we ask
        // it to use for us.
        if (ngtcp2_conn_server_new(&c->conn, &hd.scid, &scid, &path, hd.version, &cb, &settings,
                                   &params, nullptr, c.get()) != 0) {
            return nullptr;
        }
        ngtcp2_conn_set_tls_native_handle(c->conn, c->session);
        // Both callbacks are stored in the connection, which by_cid owns: strong references here
        // would form cycles that keep the server and the connection alive.
        std::weak_ptr<ServerState> weak = weak_from_this();
        std::weak_ptr<Conn> wc = c;
        c->on_new_cid = [weak, wc](const ngtcp2_cid& cid) {
            if (auto s = weak.lock()) s->by_cid[key(cid.data, cid.datalen)] = wc.lock();
        };
        c->on_gone = [weak, wc] {
            auto s = weak.lock();
            // Locking also keeps the connection alive while its entries are erased, even if they
            // held the last other references.
            auto conn = wc.lock();
            if (!s || !conn) return;
            std::erase_if(s->by_cid, [&](const auto& kv) { return kv.second == conn; });
        };
        // Until our first reply arrives the client keeps sending to the ID it made up, so that one
        // must route here too; otherwise a repeated Initial would create a second connection.
        by_cid[key(hd.dcid.data, hd.dcid.datalen)] = c;
        by_cid[key(scid.data, scid.datalen)] = c;
        c->tasks.push_back(rt::TaskHandle::spawn(strand, c->timer_loop(), "quic server timer"));
        handshaking.push_back(c);
        return c;
    }

    asio::awaitable<void> read_loop() {
        // Keeps the state, and with it the receive buffer, alive across every wait.
        auto self = shared_from_this();
        std::vector<std::shared_ptr<Conn>> touched;
        while (!stopped) {
            udp::endpoint from;
            auto [ec, n] =
                co_await socket->async_receive_from(asio::buffer(buf), from, rt::use_tuple);
            if (stopped || ec == asio::error::operation_aborted) break;
            // Other receive errors do not end the loop, since this one socket serves all
            // connections.
            if (ec) continue;
            // The rest of a burst is already in the socket: taken without waiting, and each
            // connection it touched replies once.
            for (int i = 0;; ++i) {
                if (auto c = dispatch(n, from);
                    c && std::find(touched.begin(), touched.end(), c) == touched.end())
                    touched.push_back(std::move(c));
                // With a batch of 64, the awaited packet has i = 0 and the loop ends after i = 63,
                // so a steady stream of packets cannot hold back the replies for ever.
                if (i + 1 == kPacketsPerBatch) break;
                n = socket->receive_from(asio::buffer(buf), from, 0, ec);
                if (ec) break;  // would block: the burst is over
            }
            for (auto& c : touched) {
                // A later packet of the same burst may have ended a connection that an earlier one
                // put in the list.
                if (!c->io_stopped) c->packets_done();
            }
            // Drops the references, so the next wait does not keep finished connections alive.
            touched.clear();
            // Handshakes that completed become acceptable connections.
            for (auto it = handshaking.begin(); it != handshaking.end();) {
                if ((*it)->handshake_done || (*it)->closed) {
                    // A connection that closed before this pass leaves the list without ever being
                    // offered to accept().
                    if ((*it)->handshake_done && !(*it)->closed) ready.push_back(*it);
                    it = handshaking.erase(it);
                    bump();
                } else {
                    ++it;
                }
            }
        }
    }

    // One packet to its connection (a new one for a first Initial); the connection, when it
    // lives on.
    std::shared_ptr<Conn> dispatch(std::size_t n, const udp::endpoint& from) {
        ngtcp2_version_cid vc;
        // Short-header packets do not carry the length of their connection ID, so it has to be
        // given here; every ID we issue must therefore be kScidLen bytes long.
        if (ngtcp2_pkt_decode_version_cid(&vc, buf.data(), n, kScidLen) != 0) return nullptr;
        std::shared_ptr<Conn> c;
        if (auto it = by_cid.find(key(vc.dcid, vc.dcidlen)); it != by_cid.end()) c = it->second;
        if (!c) {
            ngtcp2_pkt_hd hd;
            // Only a packet that can open a connection passes; a stray one for a forgotten
            // connection is dropped without a reply.
            if (ngtcp2_accept(&hd, buf.data(), n) != 0) return nullptr;
            c = create(hd, from);
            if (!c) return nullptr;
        }
        if (c->read_packet(buf.data(), n, from)) return c;
        // The connection is over: what it still has to send goes out before its I/O stops, unless
        // read_packet() already stopped it.
        if (!c->io_stopped) {
            c->flush();
            c->stop_io();
        }
        return nullptr;
    }
};

}  // namespace detail

Result<Server> Server::start(rt::Executor ex, ServerOptions options) {
    auto strand = rt::Executor(asio::make_strand(ex));
    auto s = std::make_shared<detail::ServerState>(strand);
    // The state's destructor frees the credentials, so the early returns below need no cleanup.
    gnutls_certificate_allocate_credentials(&s->cred);
    gnutls_datum_t cert{reinterpret_cast<unsigned char*>(options.cert_pem.data()),
                        static_cast<unsigned>(options.cert_pem.size())};
    gnutls_datum_t key{reinterpret_cast<unsigned char*>(options.key_pem.data()),
                       static_cast<unsigned>(options.key_pem.size())};
    if (gnutls_certificate_set_x509_key_mem(s->cred, &cert, &key, GNUTLS_X509_FMT_PEM) < 0) {
        return make_error("QUIC server: cannot load certificate and key");
    }
    s->alpns = options.alpns;
    for (auto& a : s->alpns) {
        s->alpn_datums.push_back(gnutls_datum_t{reinterpret_cast<unsigned char*>(a.data()),
                                                static_cast<unsigned>(a.size())});
    }
    s->socket = std::make_shared<udp::socket>(strand);
    boost::system::error_code ec;
    const auto address = asio::ip::make_address(options.bind_address, ec);
    if (ec) return make_error("QUIC server: " + ec.message());
    // Each step runs only if the one before succeeded, so `ec` still holds the first failure at
    // the check below.
    s->socket->open(address.is_v6() ? udp::v6() : udp::v4(), ec);
    if (!ec) s->socket->bind(udp::endpoint(address, options.port), ec);
    // Bursts are drained without waiting (the reads that wait are asynchronous anyway).
    if (!ec) s->socket->non_blocking(true, ec);
    if (ec) return make_error("QUIC server: " + ec.message());
    s->reader = rt::TaskHandle::spawn(strand, s->read_loop(), "quic server read");
    Server out;
    out.s_ = s;
    return out;
}

// With options.port 0 the system picks the port at bind, and this tells which; 0 if the socket has
// no address any more.
std::uint16_t Server::port() const {
    boost::system::error_code ec;
    return s_->socket->local_endpoint(ec).port();
}

rt::Executor Server::executor() const {
    return s_->strand;
}

asio::awaitable<Result<Connection>> Server::accept() {
    auto s = s_;
    for (;;) {
        if (!s->ready.empty()) {
            auto c = std::move(s->ready.front());
            s->ready.pop_front();
            co_return detail::make_handle(std::move(c));
        }
        if (s->stopped) co_return make_error("server stopped");
        // Nothing suspends between the checks above and this subscription, so on the strand no
        // connection can slip in unnoticed. With several acceptors, one that wakes to an empty
        // queue simply waits again.
        auto rx = s->events.subscribe();
        const bool alive = co_await rx.changed();
        if (!alive) co_return make_error("server stopped");
    }
}

void Server::stop() {
    if (!s_) return;
    // Shared with the posted handler, which may run after the wait below has timed out and must
    // still find the promise.
    auto done = std::make_shared<std::promise<void>>();
    asio::post(s_->strand, [s = s_, done] {
        if (!s->stopped) {
            // Set before the socket closes: a receive that already completed is then discarded by
            // read_loop() instead of opening a new connection.
            s->stopped = true;
            // Closing a connection removes it from the map: close from a copy.
            auto conns = std::move(s->by_cid);
            s->by_cid.clear();
            for (auto& [k, c] : conns) {
                // A connection is listed once per ID, so it can come up again after it was closed.
                if (c && !c->closed) c->close_app(0, "server stopping");
            }
            s->ready.clear();
            s->handshaking.clear();
            boost::system::error_code ignored;
            s->socket->close(ignored);
            // Waiting accept() calls wake and find `stopped` set.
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
