#include "session.hpp"

#include "quorvane/core/text.hpp"
#include "quorvane/rt/tokens.hpp"

#include <boost/asio/write.hpp>

#include <array>

namespace quorvane::tws::detail {

spdlog::logger& wlog() {
    static spdlog::logger& l = log::target("quorvane::tws");
    return l;
}

Session::Session(rt::Executor s, tcp::socket sock, int version)
    : strand(std::move(s)),
      socket(std::move(sock)),
      server_version(version),
      wake_writer(rt::watch<std::uint64_t>(strand, 0).first) {}

void Session::send(Bytes frame) {
    std::lock_guard lock(mutex);
    if (closed) return;
    outbox.push_back(std::move(frame));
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
    });
}

void Session::start(FrameReader first) {
    auto self = shared_from_this();
    reader = rt::TaskHandle::spawn(strand, read_loop(std::move(first)), "tws reader");
    writer = rt::TaskHandle::spawn(strand, write_loop(), "tws writer");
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

asio::awaitable<void> Session::read_loop(FrameReader frames) {
    auto self = shared_from_this();
    std::array<std::uint8_t, 64 * 1024> buf;
    for (;;) {
        for (;;) {
            auto frame = frames.next();
            if (!frame) {
                wlog().warn("gateway connection dropped: {}", log_text(frame.error().text));
                close();
                co_return;
            }
            if (!*frame) break;
            auto m = decode(**frame, server_version);
            if (!m) {
                wlog().warn("gateway message skipped: {}", log_text(m.error().text));
                continue;
            }
            // Most replies go straight into their route; only a full one is waited on.
            if (auto full = try_deliver(*m)) co_await deliver(std::move(*m), std::move(*full));
        }
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf), rt::use_tuple);
        if (ec) {
            if (ec != asio::error::eof && ec != asio::error::operation_aborted)
                wlog().warn("gateway connection ended: {}", ec.message());
            close();
            co_return;
        }
        frames.feed(std::span<const std::uint8_t>(buf.data(), n));
    }
}

asio::awaitable<void> Session::write_loop() {
    auto self = shared_from_this();
    auto wakes = wake_writer.subscribe();
    for (;;) {
        std::deque<Bytes> batch;
        {
            std::lock_guard lock(mutex);
            if (closed) co_return;
            batch.swap(outbox);
        }
        for (auto& frame : batch) {
            auto [ec, n] = co_await asio::async_write(socket, asio::buffer(frame), rt::use_tuple);
            if (ec) {
                close();
                co_return;
            }
        }
        if (batch.empty()) co_await wakes.changed();
    }
}

}  // namespace quorvane::tws::detail
