// One client of the gateway stand-in: the handshake, then its requests read by one task while
// another sends what the active subscriptions produce.
#include "frames.hpp"
#include "impl.hpp"
#include "market.hpp"

#include "quorvane/rt/tokens.hpp"

#include <fmt/format.h>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <chrono>
#include <deque>

namespace quorvane::gateway_sim {

namespace {

using tws::Bytes;

constexpr int kClientIdInUse = 326;
constexpr int kDepthReset = 317;
constexpr int kNoSecurityDefinition = 200;
constexpr int kVolumeTick = 8;
constexpr int kRtVolumeTick = 48;
// RT Volume carries volume and VWAP alone between trades, every this many messages.
constexpr std::uint64_t kVolumeOnlyEvery = 40;

// What the reading task and the sending loop share. Requests only change this state and queue
// replies in `out`; after the handshake the sending loop alone writes to the socket, so two frames
// can never be interleaved.
struct State {
    std::deque<Bytes> out;                             // replies waiting to go, before any data
    std::optional<std::int64_t> depth, trades, ticks;  // active request ids
    std::optional<GatewayMarket> market;
    int rows = 10;
    std::uint64_t depth_rows_since_reset = 0;
    std::uint64_t events = 0;  // of the market, sent or not
    bool ended = false;
};

std::int64_t now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// Reads one frame; nothing at the end of the connection or on a malformed length.
asio::awaitable<std::optional<Bytes>> read_frame(tcp::socket& socket, tws::FrameReader& frames) {
    std::array<std::uint8_t, 16 * 1024> buf;
    for (;;) {
        auto f = frames.next();
        // There are three outcomes: a bad length ends the connection, a complete frame is
        // returned, and an empty result means more bytes are needed. One read may bring in more
        // than one frame, so the same FrameReader must be used for the whole connection.
        if (!f) co_return std::nullopt;
        if (*f) co_return std::move(**f);
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf), rt::use_tuple);
        if (ec) co_return std::nullopt;
        frames.feed(std::span<const std::uint8_t>(buf.data(), n));
    }
}

// The frame is held by reference while the write is suspended, so the caller must keep it alive
// until this returns.
asio::awaitable<bool> write(tcp::socket& socket, const Bytes& frame) {
    auto [ec, n] = co_await asio::async_write(socket, asio::buffer(frame), rt::use_tuple);
    co_return !ec;
}

// The contract block's symbol: the second of its twelve fields. Clients write unset numbers
// either as 0 or as an empty field; both read the same here.
std::string symbol_in(tws::FieldReader& r) {
    // The first field is read only to step over it. With the symbol and the ten skipped below, the
    // reader ends just past the block, where a depth request has its row count. A block cut short
    // gives an empty symbol.
    auto con_id = r.raw();
    auto sym = r.text();
    if (!con_id || !sym) return {};
    (void)r.skip(10);
    return *sym;
}

// What the gateway sends first for a depth request, and again after a reset: every row there is.
void send_book(Stats& stats, bool plain, State& st, std::int64_t req) {
    // Rows go to the reply queue, which is emptied before the next market event is drawn, so the
    // client has the whole book before any change to it. The market must exist by now.
    for (const auto& row : st.market->snapshot()) {
        st.out.push_back(frames::depth(plain, req, row));
        ++stats.depth_rows;
        ++st.depth_rows_since_reset;
    }
}

// Fields are taken strictly in wire order, starting with the message id. A request without a
// readable request id gets no reply, though its counter has already gone up.
void handle_request(const Config& cfg, Stats& stats, int version, State& st, const Bytes& frame) {
    tws::FieldReader r(frame);
    auto id = r.integer();
    if (!id) return;
    auto ensure_market = [&] {
        // The market is made by the first subscription of any kind and then kept, also through
        // cancels, so a later subscription joins it where it stands.
        if (!st.market) st.market.emplace(cfg.seed, st.rows, cfg.with_trades);
    };
    switch (*id) {
        case 9: {  // contract details
            ++stats.contract_requests;
            (void)r.integer();
            auto req = r.integer();
            const std::string sym = symbol_in(r);
            if (!req || cfg.silent_contract_details) return;
            if (cfg.unknown_symbol) {
                st.out.push_back(
                    frames::error(*req, kNoSecurityDefinition,
                                  "No security definition has been found for the request."));
                return;
            }
            st.out.push_back(frames::contract_data(version, *req, sym));
            st.out.push_back(frames::contract_data_end(*req));
            return;
        }
        case 10: {  // market depth
            ++stats.depth_requests;
            (void)r.integer();
            auto req = r.integer();
            (void)symbol_in(r);
            auto rows = r.integer();
            if (!req) return;
            if (cfg.depth_error) {
                st.out.push_back(frames::error(
                    *req, *cfg.depth_error, "Deep market data is not supported for this request"));
                return;
            }
            // The row count matters only before the market exists. If trades are requested first,
            // the market is built with the default 10 rows a side, and a later depth request for
            // 20 still gets at most 10.
            if (rows && *rows > 0 && !st.market) st.rows = static_cast<int>(*rows);
            ensure_market();
            st.depth = *req;
            st.depth_rows_since_reset = 0;  // every row of the subscription counts, its first too
            // A fresh market of 10 rows a side queues 20 rows and leaves the count at 20, so with
            // depth_reset_after at 25 the fifth change after them triggers the reset.
            send_book(stats, cfg.plain_rows, st, *req);
            // These configured rows go out with their fields as given, behind the same opening
            // fields and closing flag as a market-maker row. They are not counted in depth_rows.
            for (const auto& fields : cfg.odd_depth_rows) {
                tws::MessageWriter w;
                w.integer(13).integer(1).integer(*req);
                for (const auto& f : fields) w.text(f);
                w.flag(true);
                st.out.push_back(w.frame());
            }
            return;
        }
        case 97: {  // tick-by-tick
            ++stats.trade_requests;
            auto req = r.integer();
            if (!req) return;
            ensure_market();
            st.trades = *req;
            return;
        }
        case 1: {  // market data
            ++stats.market_data_requests;
            (void)r.integer();
            auto req = r.integer();
            if (!req) return;
            ensure_market();
            st.ticks = *req;
            return;
        }
        // The request id in a cancel is not read, because each kind of subscription has at most
        // one active id.
        case 11:  // cancels
            ++stats.cancels;
            st.depth.reset();
            return;
        case 98:
            ++stats.cancels;
            st.trades.reset();
            return;
        case 2:
            ++stats.cancels;
            st.ticks.reset();
            return;
        default:
            return;
    }
}

// What the market's next event gives for the active subscriptions (maybe nothing).
void next_data(const Config& cfg, Stats& stats, State& st, std::vector<Bytes>& out) {
    // The market moves on even when no subscription wants the event. `out` then stays empty, and
    // the caller does not count the pass as a message sent.
    const MarketEvent e = st.market->next();
    ++st.events;
    if (const auto* d = std::get_if<DepthChange>(&e); d && st.depth) {
        out.push_back(frames::depth(cfg.plain_rows, *st.depth, *d));
        ++stats.depth_rows;
        // The row that reaches the limit goes out in this pass, and the notice and the fresh book
        // follow from the reply queue in the next. The snapshot is taken after the change, so it
        // already includes that row.
        if (cfg.depth_reset_after > 0 && ++st.depth_rows_since_reset >= cfg.depth_reset_after) {
            // The gateway's reset: the client is to empty its book; every row follows afresh.
            st.depth_rows_since_reset = 0;
            ++stats.depth_resets;
            st.out.push_back(frames::error(*st.depth, kDepthReset,
                                           "Market depth data has been RESET. Please empty deep "
                                           "book contents before applying any new entries."));
            send_book(stats, cfg.plain_rows, st, *st.depth);
        }
    } else if (const auto* t = std::get_if<TradePrint>(&e)) {
        // One clock reading serves both messages, so the tick-by-tick trade and the RT Volume text
        // agree on the time.
        const std::int64_t ms = now_ms();
        if (st.trades) out.push_back(frames::last_trade(*st.trades, ms / 1000, *t));
        if (st.ticks) {
            const auto text =
                frames::rt_volume_trade(*t, ms, st.market->total_volume(), st.market->vwap());
            out.push_back(frames::tick_string(*st.ticks, kRtVolumeTick, text));
        }
    }
    // Counted in market events, so it falls on events 40, 80 and so on, and may follow a trade
    // from the same event. Without trades the volume never changes and nothing is sent.
    if (st.ticks && cfg.with_trades && st.events % kVolumeOnlyEvery == 0) {
        const double volume = st.market->total_volume();
        out.push_back(frames::tick_size(*st.ticks, kVolumeTick, volume));
        out.push_back(frames::tick_string(
            *st.ticks, kRtVolumeTick, frames::rt_volume_only(now_ms(), volume, st.market->vwap())));
    }
}

// The FrameReader is taken by value because it may already hold requests that arrived together
// with the handshake. The socket is only borrowed from serve(), which must join this task before
// it returns.
asio::awaitable<void> read_requests(tcp::socket& socket, tws::FrameReader frames, const Config& cfg,
                                    Stats& stats, int version, std::shared_ptr<State> st) {
    for (;;) {
        auto frame = co_await read_frame(socket, frames);
        if (!frame) break;
        handle_request(cfg, stats, version, *st, *frame);
    }
    // Tells the sending loop to stop; it notices at its next check, which may come after a sleep.
    st->ended = true;
}

asio::awaitable<void> sleep(std::chrono::steady_clock::duration d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    // The wait's result is dropped, so an early wake looks like a full one; the sending loop goes
    // back and tests its conditions again.
    co_await t.async_wait(rt::use_tuple);
}

// Reads and drops whatever comes until the client goes: a gateway that never answers.
asio::awaitable<void> stay_silent(tcp::socket& socket) {
    // Reading is the way to notice that the client has closed.
    std::array<std::uint8_t, 4096> buf;
    for (;;) {
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf), rt::use_tuple);
        if (ec) co_return;
    }
}

// The highest version a "vMIN..MAX" or "vMAX" offer names (options may follow after a space).
int offered_max(const Bytes& offer) {
    const std::string text(offer.begin(), offer.end());
    const auto dots = text.find("..");
    // For "v176..187" the dots are at index 4, so parsing starts at index 6 and gives 187. For
    // "v187" it starts after the "v". Parsing stops at the first non-digit, which leaves out
    // options after a space.
    return std::atoi(text.c_str() + (dots == std::string::npos ? 1 : dots + 2));
}

}  // namespace

// Runs one connection from the raw prefix through the version exchange, client id and greeting to
// the sending loop and teardown. An early return just lets the socket go, which closes it.
asio::awaitable<void> GatewaySim::Impl::serve(tcp::socket socket) {
    auto self = shared_from_this();
    if (cfg.silent) co_return co_await stay_silent(socket);
    // The prefix has no length in front, so it is read directly, before the FrameReader sees any
    // bytes.
    std::array<std::uint8_t, 4> prefix{};
    auto [pec, pn] = co_await asio::async_read(socket, asio::buffer(prefix), rt::use_tuple);
    if (pec || prefix != std::array<std::uint8_t, 4>{'A', 'P', 'I', 0}) co_return;
    tws::FrameReader frames;
    auto range = co_await read_frame(socket, frames);
    if (!range) co_return;
    const int client_max = offered_max(*range);
    if (client_max < kMinVersion) {
        gw_log().info("refusing a client whose versions end at {}", client_max);
        co_return;
    }
    // The lower of the two limits: a client that goes up to 187 against a configured 180 gets 180.
    const int version = std::min(client_max, cfg.server_version);
    // Frames are named before they are written: GCC 12 mishandles temporaries and co_await
    // inside conditions and call arguments.
    const Bytes hello = frames::hello(version);
    const bool greeted = co_await write(socket, hello);
    if (!greeted) co_return;
    auto start = co_await read_frame(socket, frames);
    if (!start) co_return;
    tws::FieldReader r(*start);
    (void)r.skip(2);
    const auto client_id = r.integer();
    // Tested only after the client has had its greeting and sent its start request, so the close
    // falls in the middle of the handshake.
    if (cfg.close_in_handshake || !client_id) co_return;
    if (!claim_id(*client_id)) {
        ++stats.refused_ids;
        const Bytes refusal = frames::error(-1, kClientIdInUse,
                                            "Unable to connect as the client id is already in "
                                            "use. Retry with a unique client id.");
        co_await write(socket, refusal);
        co_return;
    }
    // Gives the id back on every way out, also by exception. It is created only after the claim
    // succeeds; otherwise a refused client would free the id of the session that holds it.
    struct Release {
        Impl& impl;
        std::int64_t id;
        ~Release() { impl.release_id(id); }
    } release{*this, *client_id};

    const Bytes accounts = frames::managed_accounts("DU1234567");
    const Bytes next_id = frames::next_valid_id(1);
    const Bytes farm = frames::error(-1, 2104, "Market data farm connection is OK:usfarm");
    const Bytes hmds = frames::error(-1, 2106, "HMDS data farm connection is OK:ushmds");
    const Bytes secdef = frames::error(-1, 2158, "Sec-def data farm connection is OK:secdefnj");
    for (const Bytes* f : {&accounts, &next_id, &farm, &hmds, &secdef}) {
        const bool sent_ok = co_await write(socket, *f);
        if (!sent_ok) co_return;
    }
    // Counted once the whole greeting has been written, so refused and broken handshakes are left
    // out.
    ++stats.sessions;

    auto st = std::make_shared<State>();
    const auto ex = co_await asio::this_coro::executor;
    auto reader = rt::TaskHandle::spawn(
        ex, read_requests(socket, std::move(frames), cfg, stats, version, st), "gateway requests");
    using clock = std::chrono::steady_clock;
    const auto began = clock::now();
    // Counts events that produced data, not frames: a trade sent to both a trade and a tick
    // subscription is two frames but adds one.
    std::uint64_t sent = 0;
    std::vector<Bytes> data;
    bool ok = true;
    bool quiet = false;
    auto publish_book = [&] {
        if (!st->market || !st->depth) return;
        std::lock_guard lock(mutex);
        book = st->market->book();
    };
    // The reader works on this frame's socket: it is ended before the frame goes, also when this
    // task is aborted (its next co_await then throws at once).
    std::exception_ptr failure;
    try {
        while (ok && !st->ended) {
            while (ok && !st->out.empty()) {
                // Moved out and popped before the write suspends, because the reader may add to
                // the queue meanwhile.
                const Bytes frame = std::move(st->out.front());
                st->out.pop_front();
                ok = co_await write(socket, frame);
            }
            if (!ok) break;
            publish_book();
            // With no active subscription the loop polls every 2 ms for new replies or the end of
            // the connection.
            if (!st->market || !(st->depth || st->trades || st->ticks)) {
                co_await sleep(std::chrono::milliseconds(2));
                continue;
            }
            if (cfg.end_after > 0 && sent >= cfg.end_after) {
                gw_log().info("ending the stream after {} messages", sent);
                break;
            }
            if (cfg.cut_frame_after > 0 && sent >= cfg.cut_frame_after) {
                if (!quiet) {
                    ++stats.stalled;
                    // The length, high byte first, announces 16777215 bytes, but only 1048576
                    // follow, so the client is left waiting inside a frame. `quiet` makes this
                    // happen once.
                    Bytes cut(4 + 1024 * 1024, 'x');
                    const std::uint32_t announced = 16 * 1024 * 1024 - 1;
                    for (int i = 0; i < 4; ++i)
                        cut[i] = static_cast<std::uint8_t>(announced >> (24 - 8 * i));
                    ok = co_await write(socket, cut);
                }
                quiet = true;
                co_await sleep(std::chrono::milliseconds(50));
                continue;
            }
            // Only market data stops here; replies to new requests still go out at the top of the
            // loop.
            if (cfg.stall_after > 0 && sent >= cfg.stall_after) {
                if (!quiet) ++stats.stalled;
                quiet = true;
                co_await sleep(std::chrono::milliseconds(50));
                continue;
            }
            if (cfg.rate > 0) {
                // The due time is counted from the start of the session, so a slow write is made
                // up for later. At a rate of 200, the message after the first 400 is due 2 seconds
                // in.
                const auto due = began + std::chrono::duration_cast<clock::duration>(
                                             std::chrono::duration<double>(sent / cfg.rate));
                if (due > clock::now()) {
                    co_await sleep(due - clock::now());
                    continue;
                }
            }
            data.clear();
            next_data(cfg, stats, *st, data);
            for (const auto& f : data) {
                if (ok) ok = co_await write(socket, f);
            }
            if (!data.empty()) ++sent;
        }
    } catch (...) {
        // A handler cannot contain co_await, so the exception is kept and thrown again after the
        // cleanup below.
        failure = std::current_exception();
    }
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
    // Cancellation is cleared first, so that an abort of this task cannot also interrupt the wait
    // for the reader, which still refers to this frame's socket.
    co_await rt::clear_cancellation();
    co_await reader.abort_and_join();
    if (failure) std::rethrow_exception(failure);
}

}  // namespace quorvane::gateway_sim
