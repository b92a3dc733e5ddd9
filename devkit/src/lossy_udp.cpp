/*
 * Forwards UDP packets between one client and a server on the loopback address, and drops a chosen
 * share of them at random. start() opens two sockets and runs two pumps on one strand. Packets
 * reaching the front socket leave by the back one for the server, and the answers take the
 * opposite way. The first sender seen at the front becomes the client, and until then nothing can
 * go back.
 */
#include "quorvane/devkit/lossy_udp.hpp"

#include "quorvane/rt/task_set.hpp"
#include "quorvane/rt/tokens.hpp"

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/strand.hpp>

#include <array>
#include <mutex>
#include <optional>
#include <random>

namespace quorvane::devkit {

namespace asio = boost::asio;
using udp = asio::ip::udp;

struct LossyUdp::Impl {
    explicit Impl(rt::Executor ex, std::uint64_t seed)
        : front(ex, udp::endpoint(asio::ip::address_v4::loopback(), 0)),
          back(ex, udp::endpoint(asio::ip::address_v4::loopback(), 0)),
          rng(seed) {}

    udp::socket front;  // the client's side
    udp::socket back;   // the server's side
    udp::endpoint server;
    std::mutex mutex;  // guards client and rng
    std::optional<udp::endpoint> client;
    std::mt19937_64 rng;
    std::atomic<std::uint32_t> loss_millionths{0};
    std::atomic<std::uint64_t> forwarded{0};
    std::atomic<std::uint64_t> dropped{0};
    rt::TaskSet tasks;

    // Draws a number from 0 to 999,999 and loses the packet if it is below the share: 250,000
    // loses about a quarter, 1,000,000 every one. At zero it returns before the draw, so the
    // random sequence does not move on.
    bool lose() {
        const std::uint32_t share = loss_millionths.load(std::memory_order_relaxed);
        if (share == 0) return false;
        std::lock_guard lock(mutex);
        return std::uniform_int_distribution<std::uint32_t>(0, 999'999)(rng) < share;
    }
};

namespace {

// One direction: packets from `from` go out of `to`, to the client or to the server.
asio::awaitable<void> pump(std::shared_ptr<LossyUdp::Impl> s, bool towards_server) {
    // Larger than any UDP payload, so no packet is cut short.
    std::array<std::uint8_t, 65536> buf;
    udp::socket& in = towards_server ? s->front : s->back;
    udp::socket& out = towards_server ? s->back : s->front;
    for (;;) {
        udp::endpoint sender;
        auto [ec, n] = co_await in.async_receive_from(asio::buffer(buf), sender, rt::use_tuple);
        if (ec == asio::error::operation_aborted || !in.is_open()) co_return;
        if (ec) continue;  // an ICMP error for a port that went: the next packet may still go
        std::optional<udp::endpoint> to;
        if (towards_server) {
            std::lock_guard lock(s->mutex);
            // The client stays the same from here on. Packets from another address or port are
            // skipped and do not count as dropped.
            if (!s->client) s->client = sender;
            if (*s->client == sender) to = s->server;
        } else {
            std::lock_guard lock(s->mutex);
            to = s->client;
        }
        if (!to) continue;
        if (s->lose()) {
            ++s->dropped;
            continue;
        }
        auto [sec, sn] =
            co_await out.async_send_to(asio::buffer(buf.data(), n), *to, rt::use_tuple);
        (void)sn;
        if (!sec) ++s->forwarded;
    }
}

}  // namespace

Result<std::unique_ptr<LossyUdp>> LossyUdp::start(rt::Executor ex, std::uint16_t server_port,
                                                  std::uint64_t seed) {
    std::shared_ptr<Impl> s;
    try {
        // The socket constructors throw if they cannot open or bind, which becomes an error result
        // here.
        s = std::make_shared<Impl>(ex, seed);
    } catch (const std::exception& e) {
        return make_error(std::string("lossy UDP forwarder: ") + e.what());
    }
    // Set before the pumps start and not changed later, so they read it without the lock.
    s->server = udp::endpoint(asio::ip::address_v4::loopback(), server_port);
    // Both directions use both sockets: one strand for the two, as a socket wants.
    const rt::Executor strand = asio::make_strand(ex);
    s->tasks.spawn(strand, pump(s, true), "lossy udp to server");
    s->tasks.spawn(strand, pump(s, false), "lossy udp to client");
    return std::unique_ptr<LossyUdp>(new LossyUdp(std::move(s)));
}

LossyUdp::LossyUdp(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

LossyUdp::~LossyUdp() {
    stop();
}

std::uint16_t LossyUdp::port() const {
    // The socket was bound to port 0, so the system chose the number.
    return impl_->front.local_endpoint().port();
}

void LossyUdp::set_loss(double share) {
    const double clamped = share < 0 ? 0 : share > 1 ? 1 : share;
    impl_->loss_millionths = static_cast<std::uint32_t>(clamped * 1'000'000);
}

std::uint64_t LossyUdp::forwarded() const {
    return impl_->forwarded;
}

std::uint64_t LossyUdp::dropped() const {
    return impl_->dropped;
}

void LossyUdp::stop() {
    (void)impl_->tasks.stop_for(std::chrono::seconds(5));
}

}  // namespace quorvane::devkit
