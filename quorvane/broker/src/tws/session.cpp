#include "session.hpp"

#include "quorvane/core/text.hpp"
#include "quorvane/rt/tokens.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include <fmt/format.h>

#include <array>

namespace quorvane::tws::detail {

spdlog::logger& wlog() {
    static spdlog::logger& l = log::target("quorvane::tws");
    return l;
}

Session::Session(rt::Executor s, tcp::socket sock, int version, std::chrono::milliseconds limit)
    : strand(std::move(s)),
      socket(std::move(sock)),
      server_version(version),
      frame_limit(limit),
      wake_writer(rt::watch<std::uint64_t>(strand, 0).first) {}

// Does not wait for the write, so a caller learns of a failure only through its route ending.
// After close() the frame is dropped.
void Session::send(Bytes frame) {
    std::lock_guard lock(mutex);
    if (closed) return;
    outbox.push_back(std::move(frame));
    // The counter gives each wake-up a new value.
    wake_writer.send(++writes);
}

std::pair<std::int64_t, rt::Receiver<msg::Incoming>> Session::open_route() {
    const std::int64_t id = next_id++;
    auto [tx, rx] = rt::channel<msg::Incoming>(strand, kRouteCapacity);
    std::lock_guard lock(mutex);
    // A route opened after the end ends at once: its sender is dropped here.
    if (!closed) routes.emplace(id, std::move(tx));
    return {id, std::move(rx)};
}

void Session::close_route(std::int64_t id) {
    std::lock_guard lock(mutex);
    routes.erase(id);
}

void Session::close() {
    std::map<std::int64_t, rt::Sender<msg::Incoming>> ended;
    {
        std::lock_guard lock(mutex);
        if (closed) return;
        closed = true;
        ended.swap(routes);
        outbox.clear();
        wake_writer.send(++writes);
    }
    asio::post(strand, [self = shared_from_this()] {
        boost::system::error_code ignored;
        self->socket.shutdown(tcp::socket::shutdown_both, ignored);
        self->socket.close(ignored);
        self->frame_timer.cancel();
    });
}

void Session::start(FrameReader first) {
    auto self = shared_from_this();
    reader = rt::TaskHandle::spawn(strand, read_loop(std::move(first)), "tws reader");
    writer = rt::TaskHandle::spawn(strand, write_loop(), "tws writer");
    frame_watch = rt::TaskHandle::spawn(strand, watch_frames(), "tws frame watch");
}

std::optional<rt::Sender<msg::Incoming>> Session::try_deliver(msg::Incoming& m) {
    const auto id = request_id(m);
    if (!id) {
        if (const auto* e = std::get_if<msg::ErrorMessage>(&m)) {
            // Farm notices and connection warnings that belong to no request.
            wlog().debug("gateway notice {}: {}", e->code, log_text(e->text));
        }
        return std::nullopt;
    }
    std::optional<rt::Sender<msg::Incoming>> route;
    {
        std::lock_guard lock(mutex);
        if (auto it = routes.find(*id); it != routes.end()) route = it->second;
    }
    if (!route) return std::nullopt;  // a cancelled request's late replies
    switch (route->try_send_keep(m)) {
        case rt::Sender<msg::Incoming>::TrySend::Sent:
            return std::nullopt;
        case rt::Sender<msg::Incoming>::TrySend::Closed:
            close_route(*id);
            return std::nullopt;
        case rt::Sender<msg::Incoming>::TrySend::Full:
            break;
    }
    return route;
}

asio::awaitable<void> Session::deliver(msg::Incoming m, rt::Sender<msg::Incoming> route) {
    // Waiting here holds every reply back: a slow reader slows the connection, nothing is lost.
    const auto id = *request_id(m);
    const bool taken = co_await route.send(std::move(m));
    if (!taken) close_route(id);
}

namespace {

std::int64_t steady_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

asio::awaitable<void> Session::read_loop(FrameReader frames) {
    auto self = shared_from_this();
    std::array<std::uint8_t, 64 * 1024> buf;
    std::int64_t began = 0;  // when the frame under way began (steady ns), 0 between frames
    for (;;) {
        bool whole = false;  // a frame ended in this pass: what is left began a new one
        for (;;) {
            auto frame = frames.next();
            if (!frame) {
                wlog().warn("gateway connection dropped: {}", log_text(frame.error().text));
                close();
                co_return;
            }
            if (!*frame) break;
            whole = true;
            auto m = decode(**frame, server_version);
            if (!m) {
                wlog().warn("gateway message skipped: {}", log_text(m.error().text));
                continue;
            }
            // Most replies go straight into their route; only a full one is waited on.
            if (auto full = try_deliver(*m)) co_await deliver(std::move(*m), std::move(*full));
        }
        if (frames.buffered() == 0) {
            began = 0;
        } else if (whole || began == 0) {
            began = steady_ns();
            frame_announced.store(frames.announced().value_or(0), std::memory_order_relaxed);
        }
        // Watched only while the reader waits on the gateway: time spent handing replies to a
        // slow consumer is not the gateway's.
        frame_began_ns.store(began, std::memory_order_relaxed);
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf), rt::use_tuple);
        frame_began_ns.store(0, std::memory_order_relaxed);
        if (ec) {
            if (ec != asio::error::eof && ec != asio::error::operation_aborted)
                wlog().warn("gateway connection ended: {}", ec.message());
            close();
            co_return;
        }
        frames.feed(std::span<const std::uint8_t>(buf.data(), n));
    }
}

// Looks now and then (a thirtieth of the limit, at most once a second) whether a frame has been
// under way for longer than the limit; a gateway quiet between frames is left alone.
asio::awaitable<void> Session::watch_frames() {
    auto self = shared_from_this();
    auto& timer = frame_timer;
    const auto limit_ns = std::chrono::nanoseconds(frame_limit).count();
    const auto every = std::max(std::chrono::milliseconds(10),
                                std::min(std::chrono::milliseconds(1000), frame_limit / 30));
    while (!is_closed()) {
        timer.expires_after(every);
        auto [ec] = co_await timer.async_wait(rt::use_tuple);
        if (ec) co_return;
        const std::int64_t began = frame_began_ns.load(std::memory_order_relaxed);
        if (began == 0 || steady_ns() - began < limit_ns) continue;
        const std::string why =
            fmt::format("a frame of {} bytes was begun {:g} s ago and never finished",
                        frame_announced.load(std::memory_order_relaxed),
                        std::chrono::duration<double>(frame_limit).count());
        wlog().warn("gateway connection dropped: {}", why);
        end_note->set(why);
        close();
        co_return;
    }
}

asio::awaitable<void> Session::write_loop() {
    auto self = shared_from_this();
    // Subscribed before the first look at the outbox, so a frame queued in between still causes a
    // wake-up.
    auto wakes = wake_writer.subscribe();
    for (;;) {
        std::deque<Bytes> batch;
        {
            std::lock_guard lock(mutex);
            if (closed) co_return;
            // Taking the whole queue keeps its order and lets send() go on while the socket is
            // busy.
            batch.swap(outbox);
        }
        for (auto& frame : batch) {
            auto [ec, n] = co_await asio::async_write(socket, asio::buffer(frame), rt::use_tuple);
            if (ec) {
                close();
                co_return;
            }
        }
        // After a batch was written the outbox is checked again first, as more may have come in
        // meanwhile.
        if (batch.empty()) co_await wakes.changed();
    }
}

}  // namespace quorvane::tws::detail
