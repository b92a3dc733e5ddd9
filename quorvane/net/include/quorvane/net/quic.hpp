#pragma once
// QUIC transport over ngtcp2 and GnuTLS, driven by the Asio loop (a UDP socket and an expiry
// timer; no threads of its own). A connection lives on the strand of the task that created it
// (client) or of its server: every call on it and its streams must come from that strand.
#include "quorvane/core/result.hpp"
#include "quorvane/net/trust.hpp"
#include "quorvane/rt/runtime.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace quorvane::quic {

namespace detail {
struct Conn;
struct ServerState;
}  // namespace detail

struct ClientOptions {
    std::string alpn;         // the only protocol offered
    std::string server_name;  // verified against the certificate; SNI when it is a DNS name
    std::chrono::milliseconds idle_timeout{30'000};
    std::chrono::milliseconds keep_alive{10'000};  // 0: none
    net::TlsTrust trust{};                         // the system's roots unless given
    // Zero: every packet is read as it comes. Otherwise, while the peer sends a steady stream of
    // small packets and we send no stream data of our own, the socket is read at most once per
    // interval, and what came meanwhile is taken, acknowledged and handed on in one go: a feed
    // of small messages then costs a read, an acknowledgement and a wake-up per interval instead
    // of per packet. A packet after a quiet spell, a reply to something we sent, and the packets
    // of a bulk transfer are read at once.
    std::chrono::milliseconds receive_pace{0};
};

// Why a connection ended.
struct CloseInfo {
    enum class Kind {
        PeerApplication,  // the peer closed with an application error code
        PeerTransport,    // the peer closed with a transport error code
        Local,            // we closed it
        IdleTimeout,
        TlsFailure,     // the handshake failed, or the peer's certificate was refused
        ProtocolError,  // the transport failed on our side
        SocketError,
    };
    Kind kind = Kind::Local;
    std::uint64_t code = 0;  // the error code (the TLS alert for TlsFailure), when there is one
    std::string reason;      // the peer's reason phrase; otherwise what happened

    // One line for errors and logs, e.g. "closed by peer: application error 0: shutdown".
    std::string text() const;
};

class Stream {
  public:
    Stream() = default;
    std::int64_t id() const { return id_; }

    // Up to out.size() bytes; 0 at the end of the stream.
    boost::asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> out);
    // Exactly out.size() bytes, or an error ("stream ended early", reset, connection lost).
    boost::asio::awaitable<Result<void>> read_exact(std::span<std::uint8_t> out);
    // Queues the bytes for sending; waits while much is still unsent.
    boost::asio::awaitable<Result<void>> write(std::span<const std::uint8_t> bytes);
    // Ends the sending side (FIN).
    Result<void> finish();
    // Stops reading: the peer is told to stop sending.
    void stop_reading(std::uint64_t code = 0);

    // Made by Connection; holds the connection alive. The stream's state is freed once the
    // last copy of the handle is gone and the transport is done with it.
    Stream(std::shared_ptr<detail::Conn> c, std::int64_t id);

  private:
    std::shared_ptr<detail::Conn> c_;
    std::int64_t id_ = -1;
    std::shared_ptr<void> handle_;
};

// Which of a peer's waiting datagrams and unidirectional streams came first.
enum class Arrival { None, Datagram, UniStream };

class Connection {
  public:
    Connection() = default;

    boost::asio::awaitable<Result<Stream>> open_bidi_stream();
    boost::asio::awaitable<Result<Stream>> open_uni_stream();
    // The next stream opened by the peer.
    boost::asio::awaitable<Result<Stream>> accept_uni_stream();
    boost::asio::awaitable<Result<Stream>> accept_bidi_stream();
    // The next DATAGRAM frame's payload.
    boost::asio::awaitable<Result<std::vector<std::uint8_t>>> recv_datagram();
    // What has already arrived, without waiting.
    std::optional<std::vector<std::uint8_t>> try_recv_datagram();
    std::optional<Stream> try_accept_uni_stream();
    // Whether the next datagram or the next unidirectional stream arrived first, so that a
    // reader of both keeps the order of arrival even when one burst of packets brought both.
    Arrival first_arrival() const;
    // Completes once a datagram or a unidirectional stream is waiting; an error once the
    // connection has ended.
    boost::asio::awaitable<Result<void>> wait_arrival();
    // Queues a datagram, sent with the others queued in the same turn of the strand; an error
    // when the peer cannot take it (no DATAGRAM support, too large).
    Result<void> send_datagram(std::span<const std::uint8_t> payload);
    // Datagrams queued and not yet sent (congestion control holds them back).
    std::size_t datagrams_queued() const;
    // Streams whose state is still kept: in use, or waiting for the transport to finish them.
    std::size_t stream_states() const;

    // Closes with an application error code and reason; the peer is told.
    void close(std::uint64_t app_code, std::string_view reason);
    // Why the connection ended, once it has.
    std::optional<CloseInfo> closed() const;
    // Completes once the connection has ended (closed either way, or its I/O stopped).
    boost::asio::awaitable<void> wait_closed() const;
    std::string remote_address() const;  // ip:port
    std::string alpn() const;
    explicit operator bool() const { return static_cast<bool>(c_); }

    // Made by connect() and Server::accept().
    explicit Connection(std::shared_ptr<detail::Conn> c) : c_(std::move(c)) {}

  private:
    std::shared_ptr<detail::Conn> c_;
};

// Opens a client connection (handshake done, certificate verified against options.trust: the
// system's roots, or the file named by SSL_CERT_FILE when set, unless a CA is given). Releasing
// every handle ends it without a close.
boost::asio::awaitable<Result<Connection>> connect(boost::asio::ip::udp::endpoint remote,
                                                   ClientOptions options);

struct ServerOptions {
    std::vector<std::string> alpns;  // accepted protocols; anything else is refused
    std::string cert_pem;
    std::string key_pem;
    std::string bind_address = "127.0.0.1";
    std::uint16_t port = 0;
};

class Server {
  public:
    static Result<Server> start(rt::Executor ex, ServerOptions options);
    Server() = default;

    std::uint16_t port() const;
    // The strand that the server and all of its connections run on.
    rt::Executor executor() const;
    // The next connection whose handshake completed; an error once stopped.
    boost::asio::awaitable<Result<Connection>> accept();
    void stop();

  private:
    std::shared_ptr<detail::ServerState> s_;
};

}  // namespace quorvane::quic
