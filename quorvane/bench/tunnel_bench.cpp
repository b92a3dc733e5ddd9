// The tunnel end to end over loopback: a bench back end behind the relay simulator's tunnel
// endpoint (one runtime thread), the tunnel (one runtime thread), and TCP clients on a thread of
// their own. Each figure is printed beside the same measurement over a direct loopback TCP
// connection to the back end, and beside the machine's plain loopback UDP ceiling.
#include "quorvane/core/log.hpp"
#include "quorvane/devkit/relay_sim.hpp"
#include "quorvane/devkit/test_pki.hpp"
#include "quorvane/rt/stop.hpp"
#include "quorvane/rt/task_set.hpp"
#include "quorvane/rt/tokens.hpp"
#include "quorvane/tunnel/tunnel_client.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace {

using namespace quorvane;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using udp = asio::ip::udp;
using clock_type = std::chrono::steady_clock;

// The size of one write in the back end and of the client's read buffer. The two need not agree,
// as a download is read as a plain stream of bytes.
constexpr std::size_t kChunk = 64 * 1024;
// Both ends read exactly this many bytes before they go on, so they have to share the constant.
// With different sizes one side would wait for bytes that never come.
constexpr std::size_t kMessage = 100;

// The back end: the first byte picks the mode. 'D' and an 8-byte count: that many bytes are sent
// and the connection ends. 'E': every 100-byte message is sent back.
asio::awaitable<void> serve_bench(tcp::socket socket) {
    char mode = 0;
    auto [ec, n] = co_await asio::async_read(socket, asio::buffer(&mode, 1), rt::use_tuple);
    if (ec) co_return;
    // Only 'D' is tested for. Every other first byte, 'E' included, goes on to the echo loop
    // below.
    if (mode == 'D') {
        std::uint64_t count = 0;
        // The count travels as the raw bytes of a uint64_t in the machine's own order, which works
        // because client and back end are the same program.
        auto [cec, cn] = co_await asio::async_read(socket, asio::buffer(&count, 8), rt::use_tuple);
        if (cec) co_return;
        const std::vector<char> chunk(kChunk, 'x');
        while (count > 0) {
            // The last write is cut to what is left: a count of 100,000 goes out as 65,536 and
            // then 34,464 bytes.
            const auto part = std::min<std::uint64_t>(count, kChunk);
            auto [wec, wn] =
                co_await asio::async_write(socket, asio::buffer(chunk.data(), part), rt::use_tuple);
            if (wec) co_return;
            count -= part;
        }
        // Closes only the sending side, which the client sees as the end of the stream. The read
        // after it then holds the socket open until the client has closed its own end.
        socket.shutdown(tcp::socket::shutdown_send, ec);
        char rest;
        co_await socket.async_read_some(asio::buffer(&rest, 1), rt::use_tuple);
        co_return;
    }
    std::array<char, kMessage> msg;
    for (;;) {
        // Completes only with a full message, so the client's close arrives here as an error and
        // is the normal way out of the loop.
        auto [rec, rn] = co_await asio::async_read(socket, asio::buffer(msg), rt::use_tuple);
        if (rec) co_return;
        auto [wec, wn] = co_await asio::async_write(socket, asio::buffer(msg), rt::use_tuple);
        if (wec) co_return;
    }
}

// Ends, with every connection it served, once the acceptor is closed.
asio::awaitable<void> accept_bench(tcp::acceptor& acceptor) {
    rt::TaskSet served;
    for (;;) {
        auto [ec, socket] = co_await acceptor.async_accept(rt::use_tuple);
        if (ec) break;
        // Taken before the call below because the socket is moved in one of its arguments, and the
        // order in which arguments are evaluated is not fixed.
        const auto ex = socket.get_executor();
        served.spawn(ex, serve_bench(std::move(socket)), "bench");
    }
    co_await rt::clear_cancellation();
    co_await served.stop();
}

// ---- the clients, on their own io_context ------------------------------------------------

asio::awaitable<std::uint64_t> download(std::uint16_t port, std::uint64_t bytes) {
    tcp::socket socket(co_await asio::this_coro::executor);
    auto [cec] = co_await socket.async_connect(
        tcp::endpoint(asio::ip::address_v4::loopback(), port), rt::use_tuple);
    // A failed connection counts as zero bytes, which the caller notices as a shortfall in the
    // total.
    if (cec) co_return 0;
    // Nine bytes in one write: the mode, then the 8-byte count copied in behind it.
    char request[9] = {'D'};
    std::memcpy(request + 1, &bytes, 8);
    auto [wec, wn] = co_await asio::async_write(socket, asio::buffer(request), rt::use_tuple);
    if (wec) co_return 0;
    std::vector<char> buf(kChunk);
    std::uint64_t got = 0;
    for (;;) {
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf), rt::use_tuple);
        // Added before the error is looked at, so bytes that arrive together with an error still
        // count. The end of the stream and a broken connection both leave the loop, and the caller
        // tells them apart by the total.
        got += n;
        if (ec) break;
    }
    co_return got;
}

// Throughput of `connections` downloads of `each` bytes at once, in MB/s (10^6 bytes).
double parallel_download(asio::io_context& io, std::uint16_t port, int connections,
                         std::uint64_t each) {
    // The clock starts before the connections are opened, so setting them up is part of the
    // figure.
    const auto start = clock_type::now();
    std::vector<std::future<std::uint64_t>> runs;
    for (int i = 0; i < connections; ++i)
        runs.push_back(asio::co_spawn(io, download(port, each), asio::use_future));
    std::uint64_t total = 0;
    // Every download has been started before the first wait, so they overlap. get() blocks this
    // thread, so another one must be running the io_context.
    for (auto& r : runs) total += r.get();
    const double secs = std::chrono::duration<double>(clock_type::now() - start).count();
    if (total != each * connections)
        std::printf("  !! received %llu of %llu bytes\n", static_cast<unsigned long long>(total),
                    static_cast<unsigned long long>(each * connections));
    // Sizes are given in MiB but the rate is in units of 10^6 bytes: 256 MiB is 268,435,456 bytes,
    // which in one second prints as 268.4.
    return static_cast<double>(total) / secs / 1e6;
}

// In microseconds. Both stay 0 when the connection failed or no round trip was completed.
struct Rtt {
    double median_us = 0;
    double p99_us = 0;
};

asio::awaitable<Rtt> round_trips(std::uint16_t port, int count) {
    tcp::socket socket(co_await asio::this_coro::executor);
    auto [cec] = co_await socket.async_connect(
        tcp::endpoint(asio::ip::address_v4::loopback(), port), rt::use_tuple);
    if (cec) co_return Rtt{};
    // Turns off Nagle's algorithm, which could hold a small message back while earlier data is
    // unacknowledged and so add a delay to the figure.
    socket.set_option(tcp::no_delay(true));
    const char mode = 'E';
    co_await asio::async_write(socket, asio::buffer(&mode, 1), rt::use_tuple);
    std::array<char, kMessage> msg;
    msg.fill('r');
    std::vector<double> us;
    // There is one message under way at a time: the next is not sent until the whole reply is in.
    // This measures latency, not throughput.
    for (int i = 0; i < count; ++i) {
        const auto t0 = clock_type::now();
        auto [wec, wn] = co_await asio::async_write(socket, asio::buffer(msg), rt::use_tuple);
        auto [rec, rn] = co_await asio::async_read(socket, asio::buffer(msg), rt::use_tuple);
        if (wec || rec) break;
        us.push_back(std::chrono::duration<double, std::micro>(clock_type::now() - t0).count());
    }
    if (us.empty()) co_return Rtt{};
    std::sort(us.begin(), us.end());
    // With 2,000 samples these are entries 1000 and 1980 of the sorted list; with 10 they are 5
    // and 9. The second index is below the size for any non-empty list, and the empty one has
    // returned above.
    co_return Rtt{us[us.size() / 2], us[us.size() * 99 / 100]};
}

Rtt measure_rtt(asio::io_context& io, std::uint16_t port, int count) {
    return asio::co_spawn(io, round_trips(port, count), asio::use_future).get();
}

// Round trips measured while one bulk download runs on another connection to the same port.
Rtt measure_rtt_under_load(asio::io_context& io, std::uint16_t port, int count,
                           std::uint64_t bulk) {
    auto load = asio::co_spawn(io, download(port, bulk), asio::use_future);
    // The bulk transfer is under way before the first request.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const Rtt rtt = measure_rtt(io, port, count);
    // Waits out the rest of the download, so that it does not run into the next measurement.
    load.get();
    return rtt;
}

// The plain loopback UDP ceiling: one thread sends 1,200-byte datagrams as fast as it can, another
// receives them; MB/s received.
double udp_ceiling(double seconds) {
    // Never run: the sockets need a context to belong to, but only blocking or non-blocking direct
    // calls are made on them.
    asio::io_context io;
    udp::socket rx(io, udp::endpoint(asio::ip::address_v4::loopback(), 0));
    // A request for room to absorb bursts while the receiver is off the processor; the system may
    // grant less.
    rx.set_option(asio::socket_base::receive_buffer_size(4 * 1024 * 1024));
    const auto to = rx.local_endpoint();
    std::atomic<bool> done{false};
    std::atomic<std::uint64_t> received{0};
    std::thread receiver([&] {
        std::array<char, 2048> buf;
        boost::system::error_code ec;
        // A blocking receive would sleep for good once the sender stops and never look at the flag
        // again, and the join below would hang.
        rx.non_blocking(true);
        while (!done) {
            const auto n = rx.receive(asio::buffer(buf), 0, ec);
            if (!ec) {
                received += n;
            } else {
                std::this_thread::yield();
            }
        }
    });
    udp::socket tx(io, udp::endpoint(asio::ip::address_v4::loopback(), 0));
    const std::array<char, 1200> datagram{};
    const auto start = clock_type::now();
    const auto end = start + std::chrono::duration<double>(seconds);
    boost::system::error_code ec;
    const std::uint64_t before = received;
    while (clock_type::now() < end) tx.send_to(asio::buffer(datagram), to, 0, ec);
    const double secs = std::chrono::duration<double>(clock_type::now() - start).count();
    // Read before the receiver is told to stop, right after the time is taken. Datagrams dropped
    // or still queued in the socket are not counted, so this is what was received and not what was
    // sent.
    const std::uint64_t got = received - before;
    done = true;
    receiver.join();
    return static_cast<double>(got) / secs / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
    std::uint64_t single_mib = 256;
    int connections = 20;
    int round_trip_count = 2000;
    bool profile = false;  // --profile: the tunnel's 20-connection run alone, for a profiler
    // Moves one argument at a time and not in pairs, because --profile takes no value. The break
    // keeps the options below from reading a value past the last argument.
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--profile")) profile = true;
        if (i + 1 == argc) break;
        if (!std::strcmp(argv[i], "--single-mib")) single_mib = std::strtoull(argv[i + 1], 0, 10);
        if (!std::strcmp(argv[i], "--connections")) connections = std::atoi(argv[i + 1]);
        if (!std::strcmp(argv[i], "--round-trips")) round_trip_count = std::atoi(argv[i + 1]);
    }
    log::init(log::Output::Stderr);  // QUORVANE_LOG=debug shows the tunnel at work

    // One thread each, so the tunnel's work does not compete with the back end for a runtime
    // thread.
    rt::Runtime server_rt(1);  // the simulator and the back end
    rt::Runtime tunnel_rt(1);  // the tunnel
    // Port 0 lets the system pick a free port, which is read back below. Accepted sockets inherit
    // the acceptor's strand.
    tcp::acceptor backend(asio::make_strand(server_rt.executor()),
                          tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    auto backend_task =
        rt::TaskHandle::spawn(backend.get_executor(), accept_bench(backend), "bench accept");
    const auto backend_port = backend.local_endpoint().port();

    auto pki = devkit::make_test_pki();
    relay_sim::Config cfg;
    cfg.tls_cert_pem = pki->server_cert_pem;
    cfg.tls_key_pem = pki->server_key_pem;
    cfg.tunnel_port = 0;
    // The tunnel is started below for a service of this same name; the two strings have to agree.
    cfg.tunnel_services["bench"] = "127.0.0.1:" + std::to_string(backend_port);
    auto sim = relay_sim::RelaySim::start(server_rt.executor(), cfg);
    if (!sim) {
        std::fprintf(stderr, "simulator: %s\n", sim.error().text.c_str());
        return 1;
    }
    auto [stop_tx, stop_rx] = rt::stop_signal(tunnel_rt.executor());
    // Trusts the authority from the same generated test PKI that supplied the simulator's
    // certificate.
    auto tunnel = tunnel_client::start_tunnel(
        tunnel_rt.executor(), (*sim)->tunnel_url(), "", "bench", stop_rx,
        tunnel_client::TunnelOptions{net::TlsTrust{pki->ca_cert_pem}});
    if (!tunnel) {
        std::fprintf(stderr, "tunnel: %s\n", tunnel.error().text.c_str());
        return 1;
    }
    const auto tunnel_port = tunnel->address.port();

    asio::io_context client_io;
    // Keeps run() from returning while the context has nothing to do, as before the first
    // measurement and between two of them.
    auto work = asio::make_work_guard(client_io);
    std::thread client_thread([&] { client_io.run(); });

    // The first connection pays for the QUIC handshake; not part of any figure.
    measure_rtt(client_io, tunnel_port, 10);

    const std::uint64_t single = single_mib << 20;
    // Splits the single download's size among the connections but gives each at least 1 MiB. The
    // defaults give 268,435,456 / 20 = 13,421,772 bytes each; 512 connections would get 1 MiB
    // each, 512 MiB in all.
    const std::uint64_t each = std::max<std::uint64_t>(single / connections, 1 << 20);
    if (profile) {
        std::printf("%d connections: %.1f MB/s\n", connections,
                    parallel_download(client_io, tunnel_port, connections, each));
        // _Exit does not flush the standard streams, so without this the figure could be lost when
        // the output goes to a pipe or file.
        std::fflush(stdout);
        std::_Exit(0);  // no orderly teardown needed for a profile
    }
    const double udp = udp_ceiling(3.0);
    std::printf("loopback UDP ceiling (1,200-byte datagrams): %.1f MB/s\n\n", udp);
    std::printf("%-44s %12s %12s\n", "", "tunnel", "direct TCP");
    // The two paths are measured one after the other with the same amount of data, so they do not
    // compete for the machine.
    const double one_t = parallel_download(client_io, tunnel_port, 1, single);
    const double one_d = parallel_download(client_io, backend_port, 1, single);
    std::printf("%-44s %9.1f MB/s %9.1f MB/s   (%.0f %% of UDP)\n", "1 connection, download", one_t,
                one_d, 100 * one_t / udp);
    const double many_t = parallel_download(client_io, tunnel_port, connections, each);
    const double many_d = parallel_download(client_io, backend_port, connections, each);
    char label[64];
    std::snprintf(label, sizeof label, "%d connections at once, aggregate", connections);
    std::printf("%-44s %9.1f MB/s %9.1f MB/s   (%.0f %% of UDP)\n", label, many_t, many_d,
                100 * many_t / udp);
    const Rtt rtt_t = measure_rtt(client_io, tunnel_port, round_trip_count);
    const Rtt rtt_d = measure_rtt(client_io, backend_port, round_trip_count);
    // The limit is worked out from the direct median and only printed: a direct median of 50 µs
    // gives 300 µs. Exceeding it does not change the exit status.
    std::printf("%-44s %7.0f/%-4.0f µs %7.0f/%-4.0f µs   (limit 2x direct + 200 = %.0f µs)\n",
                "100-byte round trip, median/p99", rtt_t.median_us, rtt_t.p99_us, rtt_d.median_us,
                rtt_d.p99_us, 2 * rtt_d.median_us + 200);
    const Rtt load_t = measure_rtt_under_load(client_io, tunnel_port, round_trip_count, single);
    const Rtt load_d = measure_rtt_under_load(client_io, backend_port, round_trip_count, single);
    std::printf("%-44s %7.0f/%-4.0f µs %7.0f/%-4.0f µs   (limit 2x direct + 200 = %.0f µs)\n",
                "  the same during a bulk download", load_t.median_us, load_t.p99_us,
                load_d.median_us, load_d.p99_us, 2 * load_d.median_us + 200);

    // The parts are taken down from the client side inwards: the tunnel first, then the clients'
    // thread, the simulator and the back end. The runtimes go last, because the tasks waited for
    // here need their threads to finish.
    stop_tx.send(true);
    while (!tunnel->task.is_finished()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    work.reset();
    client_io.stop();
    client_thread.join();
    (*sim)->stop();
    // Posted to the acceptor's strand because the accept loop is using it there, and an Asio
    // acceptor must not be used from two threads at once. The pending accept then fails, which
    // ends that loop.
    asio::post(backend.get_executor(), [&] { backend.close(); });
    while (!backend_task.is_finished()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    server_rt.shutdown();
    tunnel_rt.shutdown();
    return 0;
}
