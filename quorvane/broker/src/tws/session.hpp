#pragma once
// One gateway connection's state: the socket, the writer that sends requests in order, the
// reader that routes replies to their requests by id.
#include "quorvane/broker/tws/client.hpp"
#include "quorvane/core/log.hpp"
#include "quorvane/rt/task.hpp"
#include "quorvane/rt/watch.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <deque>
#include <map>
#include <mutex>

namespace quorvane::tws::detail {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

spdlog::logger& wlog();

// Items of one request that may wait for its reader before the gateway's reading stops.
inline constexpr std::size_t kRouteCapacity = 256;

struct Session : std::enable_shared_from_this<Session> {
    Session(rt::Executor strand, tcp::socket s, int version, std::chrono::milliseconds frame_limit);

    rt::Executor strand;
    tcp::socket socket;
    const int server_version;
    const std::chrono::milliseconds frame_limit;
    std::atomic<std::int64_t> next_id{1};

    std::mutex mutex;  // guards what follows
    std::map<std::int64_t, rt::Sender<msg::Incoming>> routes;
    std::deque<Bytes> outbox;
    bool closed = false;
    rt::WatchSender<std::uint64_t> wake_writer;
    std::uint64_t writes = 0;

    rt::TaskHandle reader;
    rt::TaskHandle writer;
    rt::TaskHandle frame_watch;
    asio::steady_timer frame_timer{strand};
    // When the frame now under way began (steady ns), 0 between frames: set by the reader, looked
    // at by frame_watch.
    std::atomic<std::int64_t> frame_began_ns{0};
    std::atomic<std::uint32_t> frame_announced{0};
    const std::shared_ptr<EndNote> end_note = std::make_shared<EndNote>();

    // Queues a frame; frames leave in the order queued.
    void send(Bytes frame);
    // A new request id with a channel for its replies.
    std::pair<std::int64_t, rt::Receiver<msg::Incoming>> open_route();
    void close_route(std::int64_t id);
    // Ends the connection: the socket closes, every route ends.
    void close();
    bool is_closed() {
        std::lock_guard lock(mutex);
        return closed;
    }

    // `first` holds bytes that came after the handshake in the same reads.
    void start(FrameReader first);
    asio::awaitable<void> read_loop(FrameReader frames);
    asio::awaitable<void> write_loop();
    asio::awaitable<void> watch_frames();
    // Hands a reply to its request's route when there is room; the route when there is not,
    // for deliver() to wait for room in it.
    std::optional<rt::Sender<msg::Incoming>> try_deliver(msg::Incoming& m);
    asio::awaitable<void> deliver(msg::Incoming m, rt::Sender<msg::Incoming> route);
};

}  // namespace quorvane::tws::detail
