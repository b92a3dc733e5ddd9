// The user's side of a connection: its streams and datagrams, opening and accepting, closing.
#include "conn.hpp"

#include <algorithm>

namespace quorvane::quic {

namespace asio = boost::asio;
using detail::Conn;

// ---- streams --------------------------------------------------------------------------------

asio::awaitable<Result<std::size_t>> Stream::read_some(std::span<std::uint8_t> out) {
    auto& c = *c_;
    for (;;) {
        // Looked up again on each pass: the stream's entry may leave the map while this coroutine
        // is suspended, so no iterator or reference is kept across the wait below.
        auto it = c.streams.find(id_);
        if (it == c.streams.end()) co_return make_error("unknown stream");
        auto& st = it->second;
        // Buffered bytes come before the reset, end and close checks, so what arrived ahead of the
        // end is still delivered. With 10 bytes buffered and room for 4, this returns 4 and leaves
        // 6 for the next call.
        if (!st.rx.empty()) {
            const std::size_t n = std::min(out.size(), st.rx.size());
            std::copy_n(st.rx.begin(), n, out.begin());
            st.rx.erase(st.rx.begin(), st.rx.begin() + static_cast<std::ptrdiff_t>(n));
            // The window reopens as the application consumes, not as packets arrive.
            c.extend_after_read(id_, n);
            // Reads in one turn of the strand share the packet that carries the new windows.
            c.schedule_flush();
            co_return n;
        }
        if (st.reset) co_return make_error("stream reset by peer");
        // Zero means the end of the stream, and it is tested before the close: a stream that
        // finished properly still reads as ended after the connection is gone.
        if (st.rx_fin) co_return std::size_t{0};
        if (c.closed) co_return make_error(c.closed->text());
        const bool alive = co_await detail::next_stream_event(c, id_);
        // When the wait fails because the connection closed, the loop runs once more, so that
        // leftover data or the close reason is reported instead of this error.
        if (!alive && !c.closed) co_return make_error("connection released");
    }
}

// Repeats read_some on the unfilled tail of the buffer. An empty span succeeds without touching
// the stream; after an error, the bytes already read are consumed and cannot be read again.
asio::awaitable<Result<void>> Stream::read_exact(std::span<std::uint8_t> out) {
    std::size_t got = 0;
    while (got < out.size()) {
        auto n = co_await read_some(out.subspan(got));
        if (!n) co_return n.error();
        // The tail passed in is not empty here, so zero can only mean that the peer finished the
        // stream.
        if (*n == 0) co_return make_error("stream ended early");
        got += *n;
    }
    co_return Result<void>{};
}

// Success means that at most kMaxUnsentPerStream bytes of the stream are still unsent, not that
// the peer has acknowledged anything. The whole span is queued at once: a 3 MiB write on an idle
// stream waits until 2 MiB have been handed to ngtcp2.
asio::awaitable<Result<void>> Stream::write(std::span<const std::uint8_t> bytes) {
    auto& c = *c_;
    if (c.closed) co_return Result<void>(detail::closed_error(c));
    if (c.streams[id_].tx.fin) co_return make_error("stream already finished");
    c.queue_send(id_, std::vector<std::uint8_t>(bytes.begin(), bytes.end()), false);
    // Exactly 1 MiB unsent does not wait. The limit has to agree with write_streams, which wakes
    // the writer once the unsent amount is at or below the same constant; a stricter test here
    // could sleep through that wake-up.
    while (!c.closed &&
           c.streams[id_].tx.queued - c.streams[id_].tx.sent > detail::kMaxUnsentPerStream) {
        const bool alive = co_await detail::next_stream_event(c, id_);
        if (!alive && !c.closed) co_return make_error("connection released");
    }
    if (c.closed) co_return Result<void>(detail::closed_error(c));
    co_return Result<void>{};
}

// Queues the end with no bytes and does not wait for it to go out. write_streams sets the FIN flag
// only on a write that covers everything still queued.
Result<void> Stream::finish() {
    auto& c = *c_;
    if (c.closed) return detail::closed_error(c);
    c.queue_send(id_, {}, true);
    return {};
}

void Stream::stop_reading(std::uint64_t code) {
    auto& c = *c_;
    auto it = c.streams.find(id_);
    if (it != c.streams.end()) it->second.read_stopped = true;
    if (c.conn && !c.closed) {
        ngtcp2_conn_shutdown_stream_read(c.conn, id_, code);
        c.flush();
    }
}

// handle_ owns no object and exists for its deleter, which tells the connection that the handle is
// gone. The deleter holds its own copy of c, so the Conn is alive when release_stream runs.
Stream::Stream(std::shared_ptr<detail::Conn> c, std::int64_t id)
    : c_(c), id_(id), handle_(nullptr, [c, id](void*) { c->release_stream(id); }) {}

// ---- connections ----------------------------------------------------------------------------

namespace {

template <class Open>
asio::awaitable<Result<Stream>> open_stream(std::shared_ptr<Conn> c, Open open) {
    for (;;) {
        if (c->closed) co_return detail::closed_error(*c);
        std::int64_t sid = -1;
        const int rv = open(c->conn, &sid);
        if (rv == 0) {
            // Creates the state at once, since read_some treats an id without an entry as an
            // unknown stream.
            c->streams[sid];
            co_return Stream(c, sid);
        }
        // Only the peer's limit on the number of streams is worth waiting for, because the peer
        // can raise it later; other errors are final.
        if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED)
            co_return make_error(std::string("cannot open stream: ") + ngtcp2_strerror(rv));
        const bool alive = co_await detail::next_event(*c);
        if (!alive && !c->closed) co_return make_error("connection released");
    }
}

// One loop for both directions, with the member pointer choosing the queue. Streams that arrived
// before a close are still handed out, as the queue is tested first.
asio::awaitable<Result<Stream>> accept_stream(std::shared_ptr<Conn> c,
                                              std::deque<std::int64_t> Conn::*queue) {
    for (;;) {
        auto& q = (*c).*queue;
        if (!q.empty()) {
            const auto sid = q.front();
            q.pop_front();
            co_return Stream(c, sid);
        }
        if (c->closed) co_return detail::closed_error(*c);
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
    // This copy lives in the coroutine frame and keeps the Conn alive across the wait, even if the
    // Connection object goes away.
    auto c = c_;
    for (;;) {
        if (!c->datagrams_in.empty()) {
            auto d = std::move(c->datagrams_in.front());
            c->datagrams_in.pop_front();
            // Both deques must be popped together: first_arrival takes the front number to belong
            // to the front datagram.
            c->datagram_arrivals.pop_front();
            co_return d;
        }
        if (c->closed) co_return detail::closed_error(*c);
        const bool alive = co_await detail::next_event(*c);
        if (!alive && !c->closed) co_return make_error("connection released");
    }
}

Result<void> Connection::send_datagram(std::span<const std::uint8_t> payload) {
    if (c_->closed) return Result<void>(detail::closed_error(*c_));
    const auto* params = ngtcp2_conn_get_remote_transport_params(c_->conn);
    // The parameters are null until the peer's have been received, and a frame size of zero means
    // that it does not support datagrams.
    if (!params || params->max_datagram_frame_size == 0)
        return make_error("peer does not take datagrams");
    if (payload.size() > detail::kMaxDatagramPayload) return make_error("datagram too large");
    c_->datagrams_out.emplace_back(payload.begin(), payload.end());
    // Success means queued only; the packet leaves with a later flush, shared with other datagrams
    // sent in the same turn.
    c_->schedule_flush();
    return {};
}

std::optional<std::vector<std::uint8_t>> Connection::try_recv_datagram() {
    if (!c_ || c_->datagrams_in.empty()) return std::nullopt;
    auto d = std::move(c_->datagrams_in.front());
    c_->datagrams_in.pop_front();
    c_->datagram_arrivals.pop_front();
    return d;
}

Arrival Connection::first_arrival() const {
    if (!c_) return Arrival::None;
    const auto& c = *c_;
    if (c.incoming_uni.empty()) return c.datagrams_in.empty() ? Arrival::None : Arrival::Datagram;
    if (c.datagrams_in.empty()) return Arrival::UniStream;
    const auto it = c.streams.find(c.incoming_uni.front());
    // A stream whose state is already gone counts as 0, the earliest place. Otherwise the lower
    // number wins: a stream at 5 goes before a datagram at 7.
    const std::uint64_t stream_at = it == c.streams.end() ? 0 : it->second.arrival;
    return stream_at < c.datagram_arrivals.front() ? Arrival::UniStream : Arrival::Datagram;
}

// Takes nothing from the queues, so the caller can ask first_arrival and then use the matching
// try_ method. Bidirectional streams do not end this wait.
asio::awaitable<Result<void>> Connection::wait_arrival() {
    auto c = c_;
    for (;;) {
        if (!c->datagrams_in.empty() || !c->incoming_uni.empty()) co_return Result<void>{};
        if (c->closed) co_return Result<void>(detail::closed_error(*c));
        const bool alive = co_await detail::next_event(*c);
        if (!alive && !c->closed) co_return make_error("connection released");
    }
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

std::size_t Connection::stream_states() const {
    return c_ ? c_->streams.size() : 0;
}

asio::awaitable<void> Connection::wait_closed() const {
    if (!c_) co_return;
    auto rx = c_->ended.subscribe();
    co_await rx.wait_for([](bool ended) { return ended; });
}

void Connection::close(std::uint64_t app_code, std::string_view reason) {
    if (c_) c_->close_app(app_code, reason);
}

std::optional<CloseInfo> Connection::closed() const {
    return c_ ? c_->closed : std::nullopt;
}

std::string Connection::remote_address() const {
    return c_ ? c_->remote_text() : std::string();
}

std::string Connection::alpn() const {
    gnutls_datum_t p{};
    if (!c_ || gnutls_alpn_get_selected_protocol(c_->session, &p) != 0) return {};
    // The name is not null-terminated and its memory belongs to the TLS session, hence the copy by
    // explicit length.
    return std::string(reinterpret_cast<const char*>(p.data), p.size);
}

}  // namespace quorvane::quic
