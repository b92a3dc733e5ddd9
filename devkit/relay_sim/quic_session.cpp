// The simulator's QUIC endpoint: the auth and subscribe lines on the control stream, then the
// message plan as datagrams (snapshots and company details on unidirectional streams).
#include "impl.hpp"
#include "message_plan.hpp"

#include "quorvane/devkit/envelope_encoder.hpp"
#include "quorvane/net/quic_lines.hpp"

#include <boost/asio/post.hpp>
#include <nlohmann/json.hpp>

#include <atomic>

namespace quorvane::relay_sim {

namespace {

// A client that reads slowly holds the sender back once this many datagrams wait.
constexpr std::size_t kMaxQueuedDatagrams = 1024;
// Datagrams queued in one turn leave together, packed into packets, when the task yields.
constexpr std::size_t kDatagramsPerTurn = 64;
// Named, not literals at the call: GCC 12 mishandles class temporaries inside co_await.
const std::string kUnauthorized = R"({"error":"unauthorized"})";
const std::string kAccepted = R"({"status":"ok"})";

}  // namespace

asio::awaitable<void> RelaySim::Impl::quic_accept_loop() {
    auto self = shared_from_this();
    for (;;) {
        auto conn = co_await quic_server->accept();
        if (!conn) co_return;
        const std::uint64_t index = stats.connections++;
        tasks.spawn(quic_server->executor(), serve_quic(std::move(*conn), index),
                    "relay quic session");
    }
}

namespace {

asio::awaitable<bool> send_line(quic::Stream& s, const std::string& text) {
    auto r = co_await quic::write_line(s, text);
    co_return r.ok();
}

asio::awaitable<bool> send_on_stream(quic::Connection& conn,
                                     const std::vector<std::uint8_t>& framed) {
    auto s = co_await conn.open_uni_stream();
    if (!s) co_return false;
    auto w = co_await s->write(framed);
    co_return w.ok() && s->finish().ok();
}

}  // namespace

// Envelopes go out as they were recorded: datagrams as datagrams, stream envelopes (and binary
// frames of a WebSocket recording too large for a datagram) on streams. Control texts are not
// replayed: after its auth reply the client reads nothing more on the control stream.
asio::awaitable<void> RelaySim::Impl::replay_quic(quic::Connection& conn, std::uint64_t index,
                                                  const std::string& symbol) {
    const SendEntry send = [&conn](const recording::Entry& e) -> asio::awaitable<bool> {
        if (e.kind == recording::EntryKind::Text) co_return true;
        const bool as_datagram =
            e.kind == recording::EntryKind::Datagram ||
            (e.kind == recording::EntryKind::Binary && e.payload.size() <= 1000);
        if (as_datagram) {
            // A fast replay must not queue datagrams faster than the connection sends them.
            while (conn.datagrams_queued() > kMaxQueuedDatagrams && !conn.closed())
                co_await sleep_for(std::chrono::milliseconds(1));
            co_return conn.send_datagram(e.payload).ok();
        }
        const auto framed = devkit::frame_for_stream(e.payload);
        const bool ok = co_await send_on_stream(conn, framed);
        co_return ok;
    };
    const bool finished = co_await play_replay(*cfg.replay, symbol, send, stats, index);
    while (finished && !conn.closed()) co_await sleep_for(std::chrono::milliseconds(50));
}

asio::awaitable<void> RelaySim::Impl::serve_quic(quic::Connection conn, std::uint64_t index) {
    auto self = shared_from_this();
    sim_log().info("QUIC connection {} from {}", index, conn.remote_address());
    auto control = co_await conn.accept_bidi_stream();
    if (!control) co_return;
    auto auth = co_await quic::read_line(*control);
    if (!auth) co_return;
    auto j = nlohmann::json::parse(*auth, nullptr, false);
    const bool key_ok = j.is_object() && j.value("action", "") == "auth" &&
                        (!cfg.api_key || j.value("api_key", "") == *cfg.api_key);
    if (!key_ok || cfg.quic_refuse_auth) {
        ++stats.rejected;
        co_await send_line(*control, kUnauthorized);
        co_await sleep_for(std::chrono::milliseconds(200));  // let the refusal reach the client
        conn.close(1, "unauthorized");
        co_return;
    }
    co_await send_line(*control, kAccepted);
    auto sub = co_await quic::read_line(*control);
    if (!sub) co_return;
    auto sj = nlohmann::json::parse(*sub, nullptr, false);
    if (!sj.is_object() || sj.value("action", "") != "subscribe") co_return;
    ++stats.subscribes;
    const std::string symbol = sj.value("symbol", "");
    sim_log().info("QUIC subscribe {}", symbol);

    // Later control lines (subscribe_luld, a subscribe again) arrive while the market plays.
    struct Asked {
        std::atomic<bool> luld{false};
        std::atomic<std::uint64_t> resubscribes{0};
    };
    auto asked = std::make_shared<Asked>();
    auto stats_ptr = &stats;
    auto control_reader = rt::TaskHandle::spawn(
        co_await asio::this_coro::executor,
        [](quic::Stream control, std::shared_ptr<Asked> asked, Stats* st) -> asio::awaitable<void> {
            for (;;) {
                auto line = co_await quic::read_line(control);
                if (!line) co_return;
                auto lj = nlohmann::json::parse(*line, nullptr, false);
                const auto* action =
                    lj.is_object() && lj.contains("action") ? &lj["action"] : nullptr;
                if (!action || !action->is_string()) continue;
                if (*action == "subscribe_luld") {
                    ++st->luld_subscribes;
                    asked->luld = true;
                } else if (*action == "subscribe") {
                    ++st->subscribes;
                    ++st->resubscribes;
                    ++asked->resubscribes;
                }
            }
        }(*control, asked, stats_ptr),
        "relay quic control");

    if (cfg.replay) {
        co_await replay_quic(conn, index, symbol);
        co_await rt::clear_cancellation();
        co_await control_reader.abort_and_join();
        sim_log().info("QUIC connection {} done", index);
        co_return;
    }

    MessagePlan plan(cfg, symbol, index);
    std::uint64_t sent = 0;
    bool ok = true;
    if (cfg.quic_oversize_stream) {
        const std::vector<std::uint8_t> lie{0x00, 0x0f, 0x42, 0x41, 1, 2, 3};
        ok = co_await send_on_stream(conn, lie);
    }
    if (cfg.quic_cut_prefix) {
        const std::vector<std::uint8_t> cut{0x00, 0x00};
        // Not folded into `ok && co_await ...`: GCC 12 miscompiles co_await inside &&.
        if (ok) ok = co_await send_on_stream(conn, cut);
    }
    std::vector<L2Message> opening = plan.opening();
    for (auto& m : opening) {
        if (!ok) break;
        const auto framed = devkit::frame_for_stream(plan.encode(std::move(m), sent + 1));
        ok = co_await send_on_stream(conn, framed);
        if (ok) {
            ++sent;
            ++stats.data_messages;
        }
    }
    using clock = std::chrono::steady_clock;
    const auto start = clock::now();
    const std::uint64_t first = sent;
    std::uint64_t answered = 0;  // resubscribes answered
    while (ok && !conn.closed()) {
        if (const auto again = asked->resubscribes.load(); again != answered) {
            // Asked again: the book as it stands, on a stream of its own, as the first one.
            answered = again;
            if (!cfg.ignore_resubscribe) {
                const auto framed =
                    devkit::frame_for_stream(plan.encode(plan.snapshot(), sent + 1));
                ok = co_await send_on_stream(conn, framed);
                if (ok) {
                    ++sent;
                    ++stats.data_messages;
                }
            }
            continue;
        }
        if (plan.closing(sent)) {
            sim_log().info("closing QUIC connection {} after {} messages", index, sent);
            conn.close(0, "relay closing");
            break;
        }
        const bool stalled = plan.stalled(sent, clock::now());
        if (stalled || conn.datagrams_queued() > kMaxQueuedDatagrams) {
            co_await sleep_for(std::chrono::milliseconds(stalled ? 50 : 1));
            continue;
        }
        if (const auto due = plan.due(start, sent - first); due > clock::now()) {
            co_await sleep_for(due - clock::now());
            continue;
        }
        if (plan.bad_frame_before(sent + 1)) (void)conn.send_datagram(kGarbage);
        L2Message m = plan.next(asked->luld);
        const auto bytes = plan.encode(std::move(m), sent + 1);
        if (cfg.quic_streams_only) {
            const auto framed = devkit::frame_for_stream(bytes);
            ok = co_await send_on_stream(conn, framed);
        } else {
            ok = conn.send_datagram(bytes).ok();
            // Queued datagrams leave together, packed into packets, once this task yields.
            if (conn.datagrams_queued() >= kDatagramsPerTurn) {
                auto strand = co_await asio::this_coro::executor;
                co_await asio::post(strand, asio::use_awaitable);
            }
        }
        if (ok) {
            ++sent;
            ++stats.data_messages;
        }
    }
    co_await rt::clear_cancellation();
    co_await control_reader.abort_and_join();
    sim_log().info("QUIC connection {} done", index);
}

}  // namespace quorvane::relay_sim
