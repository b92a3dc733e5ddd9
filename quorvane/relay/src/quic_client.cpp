#include "quorvane/relay/quic_client.hpp"

#include "quorvane/core/control.hpp"
#include "quorvane/core/log.hpp"
#include "quorvane/core/text.hpp"
#include "quorvane/feed/intake.hpp"
#include "quorvane/feed/reconnect.hpp"
#include "quorvane/net/quic_lines.hpp"
#include "quorvane/net/url.hpp"
#include "quorvane/rt/deadline.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <vector>

namespace quorvane::quic_client {

namespace asio = boost::asio;

namespace {

spdlog::logger& qc_log() {
    static spdlog::logger& l = log::target("quorvane::quic_client");
    return l;
}

// One envelope from a relay-opened stream: a 4-byte length, then the body. The length is
// checked before anything is allocated.
asio::awaitable<bool> handle_uni_stream(quic::Stream stream, feed::RelayIntake& intake) {
    std::array<std::uint8_t, 4> prefix{};
    auto got = co_await stream.read_exact(prefix);
    if (!got) co_return false;
    const std::uint32_t len = std::uint32_t{prefix[0]} << 24 | std::uint32_t{prefix[1]} << 16 |
                              std::uint32_t{prefix[2]} << 8 | prefix[3];
    if (len > RELAY_STREAM_MAX_PAYLOAD) {
        qc_log().warn("QUIC reliable stream payload too large: {} bytes", len);
        stream.stop_reading();
        co_return false;
    }
    std::vector<std::uint8_t> body(len);
    auto read = co_await stream.read_exact(body);
    if (!read) co_return false;
    const bool stop = co_await intake.envelope(recording::EntryKind::Stream, body);
    stream.stop_reading();  // one envelope per stream; anything after it is not read
    co_return stop;
}

// What a refusal of the auth line says, for the user: the relay's message when its reply is a
// JSON object that carries one, else the line itself.
std::string refusal_text(const std::string& reply) {
    const auto j = nlohmann::json::parse(reply, nullptr, false);
    if (j.is_object()) {
        for (const char* key : {"message", "error", "reason"}) {
            const auto it = j.find(key);
            if (it != j.end() && it->is_string()) return it->get<std::string>();
        }
    }
    return reply;
}

// Ends the attempt as a success, so that the caller logs a clean disconnect and not a connection
// error.
asio::awaitable<Result<void>> close_for_shutdown(quic::Connection& conn,
                                                 const std::string& symbol) {
    qc_log().info("L2 QUIC: shutdown signal for {}", symbol);
    conn.close(0, "shutdown");
    co_return Result<void>{};
}

}  // namespace

asio::awaitable<Result<void>> connect_and_run(const std::string& symbol, const std::string& url,
                                              const std::optional<std::string>& api_key,
                                              rt::StopSignal& stop, FeedSenders& senders,
                                              bool luld_enabled, const net::TlsTrust& trust,
                                              feed::Recorder* recorder, std::string* cause,
                                              feed::BookSync* book) {
    feed::BookSync own(feed::BookSync::Mode::Live);
    feed::BookSync& sync = book ? *book : own;
    std::string ignored;
    std::string& why = cause ? *cause : ignored;
    // The step that failed and its cause, and the error as it is logged.
    const auto failed = [&why](std::string step, const Error& error) {
        why = step + ": " + error.text;
        return error;
    };
    auto resolved = co_await stop.race(resolve_quic_url(url));
    if (!resolved) co_return Result<void>{};  // any change of the signal
    auto& target = *resolved;
    if (!target) co_return failed("resolve", target.error());

    quic::ClientOptions options{std::string(ALPN), target->server_name};
    options.trust = trust;
    auto handshake = co_await stop.race(quic::connect(target->address, options));
    if (!handshake) co_return Result<void>{};  // any change of the signal
    auto& connected = *handshake;
    if (!connected) co_return failed("connect", connected.error());
    quic::Connection conn = std::move(*connected);
    qc_log().info("L2 QUIC: connected to {}", conn.remote_address());

    const std::string key = api_key.value_or("");
    auto auth = co_await quic::authenticate(conn, key);
    if (!auth) co_return failed("auth", auth.error());
    auto* control = &auth->control;
    const std::string& reply = auth->reply;
    // The connection entry comes first, so that a recording begins with its header.
    sync.begin_connection();
    feed::RelayIntake intake(FeedProtocol::Quic, qc_log(), senders, recorder, sync);
    if (recorder) recorder->connection(FeedProtocol::Quic, symbol);
    intake.control({reinterpret_cast<const std::uint8_t*>(reply.data()), reply.size()});
    if (!quic::reply_says(reply, "ok")) {
        why = "auth: " + refusal_text(reply);
        co_return make_error("QUIC auth failed: " + reply);
    }
    intake.accepted();
    // Lines are named before they are awaited on: GCC 12 double-destroys class temporaries
    // inside co_await expressions.
    const std::string subscribe_line = control_json("subscribe", {{"symbol", symbol}});
    auto sub = co_await quic::write_line(*control, subscribe_line);
    if (!sub) co_return failed("subscribe", sub.error());
    if (luld_enabled) {
        const std::string luld_line = control_json("subscribe_luld", {{"symbol", symbol}});
        auto luld = co_await quic::write_line(*control, luld_line);
        if (!luld) co_return failed("subscribe", luld.error());
    }
    qc_log().info("L2 QUIC: authenticated and subscribed to {}{}", symbol,
                  luld_enabled ? " (with LULD)" : "");
    const bool taken = co_await intake.begin();
    if (!taken) co_return Result<void>{};  // the depth consumer has gone

    for (;;) {
        if (stop.requested()) co_return co_await close_for_shutdown(conn, symbol);
        // A book that may have lost a datagram asks the relay for the symbol again on the open
        // control stream; its snapshot, on a stream, rebuilds the book. The answer may be among
        // what has arrived and waits: the wait for it is over only when nothing does.
        const bool idle = conn.first_arrival() == quic::Arrival::None;
        switch (intake.due(idle)) {
            case feed::BookSync::Step::None:
                break;
            case feed::BookSync::Step::Resync: {
                qc_log().info(
                    "L2 QUIC: asking the relay again for {}: the book may have lost updates",
                    symbol);
                auto again = co_await quic::write_line(*control, subscribe_line);
                if (!again) co_return failed("resubscribe", again.error());
                break;
            }
            case feed::BookSync::Step::Reconnect:
                why = "resync: no snapshot from the relay";
                co_return make_error("no snapshot for " + symbol +
                                     " within 2 s of asking again; reconnecting");
        }
        // Datagrams and streams are taken in the order they arrived, one at a time, even when
        // one burst of packets brought several: a snapshot stream the relay opened before a
        // datagram is handled before it.
        const auto first = conn.first_arrival();
        if (first == quic::Arrival::Datagram) {
            auto ready = conn.try_recv_datagram();
            const bool gone = co_await intake.envelope(recording::EntryKind::Datagram, *ready);
            if (gone) co_return Result<void>{};
            continue;
        }
        if (first == quic::Arrival::UniStream) {
            auto ready = conn.try_accept_uni_stream();
            const bool gone = co_await handle_uni_stream(std::move(*ready), intake);
            if (gone) co_return Result<void>{};
            continue;
        }
        // Nothing waiting: the signal, the next arrival, or the book's next step.
        std::optional<Result<void>> arrived;
        if (const auto due = intake.next_due()) {
            auto woke = co_await stop.race(
                rt::race(rt::Bias::Priority, conn.wait_arrival(), rt::sleep_until(*due)));
            if (!woke || woke->winner != 0) continue;  // the signal, or the book's step: above
            arrived = std::move(*std::get<0>(woke->values));
        } else {
            arrived = co_await stop.race(conn.wait_arrival());
        }
        if (!arrived) continue;  // the signal changed: looked at above
        if (!*arrived) {
            // The relay's ordinary close (a restart, a deploy) is no error: one line says so.
            if (const auto how = conn.closed();
                how && how->kind == quic::CloseInfo::Kind::PeerApplication && how->code == 0) {
                qc_log().info("L2 QUIC: the relay closed the connection for {}{}{}", symbol,
                              how->reason.empty() ? "" : ": ", log_text(how->reason));
                why = how->reason.empty() ? "closed by the relay"
                                          : "closed by the relay: " + how->reason;
                co_return Result<void>{};
            }
            // The connection ended otherwise (lost, timed out, closed with an error).
            const std::string text = "QUIC datagram read error: " + arrived->error().text;
            qc_log().error("{}", log_text(text));
            why = "read: " + arrived->error().text;
            co_return make_error(text);
        }
    }
}

asio::awaitable<void> subscribe(std::string symbol, std::string url,
                                std::optional<std::string> api_key, rt::StopSignal stop,
                                FeedSenders senders, bool luld_enabled, net::TlsTrust trust,
                                feed::RecorderPtr recorder) {
    static const feed::ReconnectPolicy policy{
        &qc_log(), RELAY_RECONNECT_DELAY_QUIC, "L2 QUIC task: shutdown before connect for {}",
        "L2 QUIC disconnected for {}, reconnecting in 3s...", "L2 QUIC task for {} ended: {}"};
    // Across the feed's connections: the book's health and the pace of its resyncs.
    feed::BookSync sync(feed::BookSync::Mode::Live);
    co_await feed::reconnect_loop(
        stop, symbol, policy,
        [&]() -> asio::awaitable<feed::Attempt> {
            std::string cause;
            auto attempt =
                co_await connect_and_run(symbol, url, api_key, stop, senders, luld_enabled, trust,
                                         recorder.get(), &cause, &sync);
            if (!attempt) {
                qc_log().warn("L2 QUIC connection error for {}: {}", symbol,
                              log_text(attempt.error().text));
            } else if (cause.empty()) {
                qc_log().info("L2 QUIC: clean disconnect for {}", symbol);
            }
            if (stop.requested()) co_return feed::AttemptEnd::Stop;
            co_return feed::Attempt(feed::AttemptEnd::Reconnect, cause);
        },
        senders.link.get());
}

}  // namespace quorvane::quic_client
