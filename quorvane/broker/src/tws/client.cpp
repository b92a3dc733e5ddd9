// Connecting and the handshake; requests and subscriptions over an established session.
#include "session.hpp"

#include "quorvane/rt/deadline.hpp"
#include "quorvane/rt/tokens.hpp"

#include <fmt/format.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>

#include <array>

namespace quorvane::tws {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using detail::wlog;

namespace {

// The gateway's code for a client id that another client holds.
constexpr int kClientIdInUse = 326;
constexpr int kNoSecurityDefinition = 200;

// Codes 2100 to 2199 are notices and warnings, not failures of the request.
bool is_notice(int code) {
    return code >= 2100 && code < 2200;
}

// Reads until `frames` holds a whole frame; "early eof" when the gateway closes first.
asio::awaitable<Result<Bytes>> read_frame(tcp::socket& socket, FrameReader& frames) {
    // One read may bring several frames or part of one. What lies beyond the returned frame stays
    // in the reader, so all handshake steps must share the same one.
    std::array<std::uint8_t, 16 * 1024> buf;
    for (;;) {
        // The reader is asked before the socket, because the next frame may already be buffered
        // and waiting for more bytes could then stall. An error means the stream cannot be framed;
        // an empty result means more bytes are needed.
        auto frame = frames.next();
        if (!frame) co_return frame.error();
        if (*frame) co_return std::move(**frame);
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf), rt::use_tuple);
        if (ec == asio::error::eof || ec == asio::error::connection_reset)
            co_return make_error("early eof");
        if (ec) co_return make_error(ec.message());
        frames.feed(std::span<const std::uint8_t>(buf.data(), n));
    }
}

// Completes only when all bytes are written or an error occurs. The buffer is borrowed, so the
// caller must keep the bytes alive until then, as handshake does with its named locals.
asio::awaitable<Result<void>> write_all(tcp::socket& socket, const Bytes& bytes) {
    auto [ec, n] = co_await asio::async_write(socket, asio::buffer(bytes), rt::use_tuple);
    if (ec) co_return make_error(ec.message());
    co_return Result<void>{};
}

// After START_API the gateway names the accounts and the next order id; requests sent before
// both have arrived may be dropped, so nothing is sent until then.
asio::awaitable<Result<void>> await_session_start(tcp::socket& socket, FrameReader& frames,
                                                  int version) {
    // The two messages may come in either order. This loop has no time limit of its own; the
    // deadline set in Client::connect ends it.
    bool accounts = false;
    bool next_id = false;
    while (!accounts || !next_id) {
        auto frame = co_await read_frame(socket, frames);
        if (!frame) co_return frame.error();
        auto m = decode(*frame, version);
        if (!m) continue;  // what cannot be read here is not part of the start
        if (std::holds_alternative<msg::ManagedAccounts>(*m)) accounts = true;
        if (std::holds_alternative<msg::NextValidId>(*m)) next_id = true;
        // Only this code ends the wait; other errors are passed over. The code is written into the
        // text because the client-id fallback recognises it there.
        if (const auto* e = std::get_if<msg::ErrorMessage>(&*m); e && e->code == kClientIdInUse)
            co_return make_error(fmt::format("error {}: {}", e->code, e->text));
    }
    co_return Result<void>{};
}

// The order is fixed: greeting, the server's version, START_API with the client id, then the wait
// for the session to start. The version must be known before that wait, since decode needs it to
// read the messages, and it is returned for the session to use afterwards.
asio::awaitable<Result<int>> handshake(tcp::socket& socket, FrameReader& frames,
                                       std::int64_t client_id) {
    const Bytes hello = handshake_bytes();
    auto wrote = co_await write_all(socket, hello);
    if (!wrote) co_return wrote.error();
    auto reply = co_await read_frame(socket, frames);
    if (!reply) co_return reply.error();
    auto server = decode_hello(*reply);
    if (!server) co_return server.error();
    if (server->version < kMinServerVersion)
        co_return make_error(
            fmt::format("server version {} is below {}", server->version, kMinServerVersion));
    const Bytes start = start_api(client_id);
    auto started = co_await write_all(socket, start);
    if (!started) co_return started.error();
    auto ready = co_await await_session_start(socket, frames, server->version);
    if (!ready) co_return ready.error();
    co_return server->version;
}

}  // namespace

namespace {

std::string no_reply(std::string_view step, std::chrono::seconds limit) {
    return fmt::format("{}: no reply within {} s", step, limit.count());
}

}  // namespace

// One deadline covers name lookup, the TCP connect and the handshake, so time spent on the first
// steps is taken from the last.
asio::awaitable<Result<Client>> Client::connect(rt::Executor ex, std::string host,
                                                std::uint16_t port, std::int64_t client_id,
                                                std::chrono::milliseconds frame_limit) {
    const auto deadline = std::chrono::steady_clock::now() + kHandshakeLimit;
    // The resolver, the socket and the session share this strand, so their handlers do not run at
    // the same time even when the executor has several threads.
    rt::Executor strand = asio::make_strand(ex);
    tcp::resolver resolver(strand);
    tcp::socket socket(strand);
    // The lambda takes what it needs as parameters and captures nothing: a coroutine's parameters
    // live in its frame, while captures would live in the temporary lambda. The references point
    // to locals of this coroutine, which outlast the await.
    auto reached = co_await rt::before(
        deadline,
        [](tcp::resolver& resolver, tcp::socket& socket, const std::string& host,
           std::uint16_t port) -> asio::awaitable<Result<void>> {
            const std::string service = std::to_string(port);
            auto [rec, endpoints] = co_await resolver.async_resolve(host, service, rt::use_tuple);
            if (rec) co_return make_error(rec.message());
            auto [cec, ep] = co_await asio::async_connect(socket, endpoints, rt::use_tuple);
            if (cec) co_return make_error(cec.message());
            co_return Result<void>{};
        }(resolver, socket, host, port));
    // Two layers of result: an empty outer one means the deadline passed, an error in the inner
    // one means the step itself failed.
    if (!reached) co_return make_error(no_reply("connect", kHandshakeLimit));
    if (!*reached) co_return with_context("connect: ", reached->error());
    // Turns off the delay TCP may add to small writes. The connection works without the option, so
    // a failure to set it is ignored.
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);

    FrameReader frames;
    auto version = co_await rt::before(deadline, handshake(socket, frames, client_id));
    if (!version) co_return make_error(no_reply("handshake", kHandshakeLimit));
    if (!*version) co_return with_context("handshake: ", version->error());
    wlog().debug("gateway at {}:{} speaks version {}", host, port, **version);
    auto session =
        std::make_shared<detail::Session>(strand, std::move(socket), **version, frame_limit);
    // The reader moves along with any bytes read past the last handshake frame; starting with an
    // empty one would lose them and break the framing of what follows.
    session->start(std::move(frames));
    co_return Client(std::move(session));
}

// owner_ points to no object, but its deleter runs when the last copy goes, even for a null
// pointer. Copies of a Client share it, so the session closes with the last of them. A
// Subscription holds only the session pointer and does not delay this.
Client::Client(std::shared_ptr<detail::Session> s)
    : s_(s), owner_(nullptr, [s](void*) { s->close(); }) {}

int Client::server_version() const {
    return s_->server_version;
}

// The note is shared, so a caller can take it first and still read the reason after its Client is
// gone.
std::shared_ptr<const EndNote> Client::end_note() const {
    return s_->end_note;
}

// Returns a copy made under the lock, so the caller's string is unaffected by a later set.
std::string EndNote::text() const {
    std::lock_guard lock(mutex_);
    return text_;
}

void EndNote::set(std::string text) {
    std::lock_guard lock(mutex_);
    text_ = std::move(text);
}

namespace {

// Gathers records until the end marker arrives. The receiver is borrowed from the caller and must
// outlive the wait; messages of other kinds are passed over.
asio::awaitable<Result<std::vector<msg::ContractDetails>>> collect_details(
    rt::Receiver<msg::Incoming>& replies) {
    std::vector<msg::ContractDetails> found;
    for (;;) {
        auto m = co_await replies.recv();
        // A closed channel before the end marker is an error, and the records gathered so far are
        // discarded rather than returned as a complete answer.
        if (!m) co_return make_error("connection closed before the contract details ended");
        if (auto* d = std::get_if<msg::ContractDetails>(&*m)) {
            found.push_back(std::move(*d));
        } else if (std::holds_alternative<msg::ContractDetailsEnd>(*m)) {
            co_return found;
        } else if (const auto* e = std::get_if<msg::ErrorMessage>(&*m)) {
            // "No security definition has been found": an answer, with nothing in it.
            if (e->code == kNoSecurityDefinition) co_return found;
            if (is_notice(e->code)) continue;
            co_return make_error(fmt::format("error {}: {}", e->code, e->text));
        }
    }
}

}  // namespace

asio::awaitable<Result<std::vector<msg::ContractDetails>>> Client::contract_details(Contract c) {
    // The local copy keeps the session alive across the wait. Nothing after this line uses the
    // Client's own members, so the Client may go once the coroutine has reached this point.
    auto s = s_;
    if (s->is_closed()) co_return make_error("connection closed");
    // The route is opened before the request is sent, so there is a place for the reply however
    // fast it comes.
    auto [id, replies] = s->open_route();
    s->send(req_contract_details(id, c));
    auto found = co_await rt::within(kContractDetailsLimit, collect_details(replies));
    // Runs before the result is looked at, so the route is closed after a timeout as well as after
    // an answer.
    s->close_route(id);
    if (!found) co_return make_error(no_reply("contract details", kContractDetailsLimit));
    co_return std::move(*found);
}

// Does not wait for the gateway: a refusal arrives later as an error item on the subscription. The
// cancel message is built now, with the same id and smart_depth flag as the request, and kept for
// the destructor.
Result<Subscription> Client::market_depth(const Contract& c, int rows, bool smart_depth) {
    if (s_->is_closed()) return make_error("connection closed");
    auto [id, items] = s_->open_route();
    s_->send(req_mkt_depth(id, c, rows, smart_depth));
    return Subscription(s_, id, std::move(items), cancel_mkt_depth(id, smart_depth));
}

Result<Subscription> Client::tick_by_tick(const Contract& c) {
    if (s_->is_closed()) return make_error("connection closed");
    auto [id, items] = s_->open_route();
    s_->send(req_tick_by_tick(id, c));
    return Subscription(s_, id, std::move(items), cancel_tick_by_tick(id));
}

Result<Subscription> Client::market_data(const Contract& c, std::string_view generic_ticks) {
    if (s_->is_closed()) return make_error("connection closed");
    auto [id, items] = s_->open_route();
    s_->send(req_mkt_data(id, c, generic_ticks));
    return Subscription(s_, id, std::move(items), cancel_mkt_data(id));
}

// ---- subscriptions ------------------------------------------------------------------------

Subscription::Subscription(std::shared_ptr<detail::Session> s, std::int64_t id,
                           rt::Receiver<msg::Incoming> items, Bytes cancel)
    : s_(std::move(s)), id_(id), items_(std::move(items)), cancel_(std::move(cancel)) {}

// Moving leaves the source with a null session pointer, so only the final holder closes the route
// and sends the cancel. A destructor cannot await, so the cancel is handed to the session without
// waiting for it to be written.
Subscription::~Subscription() {
    if (!s_) return;  // moved from
    s_->close_route(id_);
    s_->send(std::move(cancel_));
}

// Waits for the next item and gives nullopt once the channel is closed. The Subscription must stay
// alive until the wait completes, since the receiver is its member.
asio::awaitable<std::optional<msg::Incoming>> Subscription::next() {
    co_return co_await items_.recv();
}

}  // namespace quorvane::tws
