// One client of the gateway stand-in: the handshake, then its requests read by one task while
// another sends what the active subscriptions produce.
#include "impl.hpp"

#include "quorvane/broker/tws/wire.hpp"
#include "quorvane/devkit/market.hpp"
#include "quorvane/rt/tokens.hpp"

#include <fmt/format.h>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <deque>

namespace quorvane::gateway_sim {

namespace {

using tws::Bytes;
using tws::MessageWriter;

// Trade times are written as seconds of one fixed day (2023-11-15, UTC).
constexpr std::int64_t kDayStart = 1'700'006'400;

// Links the two tasks of a session: the request reader queues replies and sets the ids, the
// sending loop in serve() drains and reads them.
struct State {
    std::deque<Bytes> out;                             // replies waiting to go, before any data
    std::optional<std::int64_t> depth, trades, ticks;  // active request ids
    std::optional<devkit::MarketGenerator> market;
    std::string symbol = "AAPL";
    int rows = 10;
    bool ended = false;
};

// An id of -1 marks a message that belongs to no request, as serve() uses for the refusal and the
// farm notice.
Bytes error_frame(std::int64_t id, int code, std::string_view text) {
    return MessageWriter()
        .integer(4)
        .integer(2)
        .integer(id)
        .integer(code)
        .text(text)
        .empty()
        .frame();
}

// Parts that do not parse stay 0. "09:30:15" gives 9 * 3600 + 30 * 60 + 15 = 34215.
std::int64_t seconds_of_day(const std::string& hhmmss) {
    int h = 0, m = 0, s = 0;
    std::sscanf(hhmmss.c_str(), "%d:%d:%d", &h, &m, &s);
    return h * 3600 + m * 60 + s;
}

// Fields are known only by position, so one added or left out shifts all that follow. The
// negotiated version decides whether the two optional ones are written.
Bytes contract_frame(const Config& cfg, int version, std::int64_t req_id, const std::string& sym) {
    MessageWriter w;
    w.integer(10).integer(req_id).text(sym).text("STK").empty();
    if (version >= 182) w.empty();  // last trade date
    w.integer(0).empty().text("SMART").text("USD").text(sym).text("NMS").text("NMS");
    w.integer(265598).number(0.01).empty().text("ACTIVETIM,AD,LMT,MKT").text("SMART,NASDAQ,ARCA");
    w.integer(1).integer(0).text(cfg.long_name).text("NASDAQ").empty();
    w.text(cfg.industry).text(cfg.category).text(cfg.category).text("US/Eastern");
    w.empty().empty().empty().empty().integer(0).integer(1).empty().empty().text("26").empty();
    w.text("COMMON").text("0.0001").text("0.0001").text("100");
    if (version >= 186) w.integer(0);
    return w.frame();
}

// Plain rows go out as message 12; the others as message 13, which adds the exchange after the
// position and a flag at the end.
Bytes depth_frame(const Config& cfg, std::int64_t id, const msg::Depth& d) {
    const int side = d.side == "bid" ? 1 : 0;
    MessageWriter w;
    if (cfg.plain_rows) {
        w.integer(12).integer(1).integer(id).integer(d.position);
    } else {
        w.integer(13).integer(1).integer(id).integer(d.position).text(d.exchange);
    }
    w.integer(d.operation).integer(side).number(d.price).integer(d.size);
    if (!cfg.plain_rows) w.flag(true);
    return w.frame();
}

// Reads one frame; nothing at the end of the connection or on a malformed length.
asio::awaitable<std::optional<Bytes>> read_frame(tcp::socket& socket, tws::FrameReader& frames) {
    std::array<std::uint8_t, 16 * 1024> buf;
    for (;;) {
        // Buffered bytes are tried before the socket, because one read may bring several frames.
        // An error from next() ends the reading, while an empty result means the frame is still
        // incomplete and more bytes are needed.
        auto f = frames.next();
        if (!f) co_return std::nullopt;
        if (*f) co_return std::move(**f);
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf), rt::use_tuple);
        if (ec) co_return std::nullopt;
        frames.feed(std::span<const std::uint8_t>(buf.data(), n));
    }
}

// The buffer only refers to the frame's bytes, so the caller must keep the frame alive until this
// returns. False means the write failed.
asio::awaitable<bool> write(tcp::socket& socket, const Bytes& frame) {
    auto [ec, n] = co_await asio::async_write(socket, asio::buffer(frame), rt::use_tuple);
    co_return !ec;
}

// The contract block's symbol: the fifth field after the message id, version and request id.
std::string symbol_in(tws::FieldReader& r) {
    // Besides finding the symbol, this moves the reader past the contract block, so the depth case
    // can read its row count next. A missing first or second field gives an empty symbol.
    auto con_id = r.raw();
    auto sym = r.text();
    if (!con_id || !sym) return {};
    (void)r.skip(10);
    return *sym;
}

// Runs in the reader task and does not write to the socket: replies are queued in st.out for the
// sending loop. Unknown message ids are ignored.
void handle_request(const Config& cfg, Stats& stats, int version, State& st, const Bytes& frame) {
    tws::FieldReader r(frame);
    auto id = r.integer();
    if (!id) return;
    // Builds the market once per session, so all subscriptions draw on one stream. The symbol and
    // row count must be set before the call.
    auto ensure_market = [&] {
        if (!st.market)
            st.market.emplace(st.symbol, devkit::MarketOptions{cfg.seed, st.rows, true, false});
    };
    switch (*id) {
        case 9: {  // contract details
            ++stats.contract_requests;
            (void)r.integer();
            auto req = r.integer();
            const std::string sym = symbol_in(r);
            if (!req) return;
            if (cfg.unknown_symbol) {
                st.out.push_back(error_frame(
                    *req, 200, "No security definition has been found for the request."));
                return;
            }
            // The details are followed by message 52 with the same request id, which tells the
            // client that no more are coming.
            st.out.push_back(contract_frame(cfg, version, *req, sym));
            st.out.push_back(MessageWriter().integer(52).integer(1).integer(*req).frame());
            return;
        }
        case 10: {  // market depth
            ++stats.depth_requests;
            (void)r.integer();
            auto req = r.integer();
            st.symbol = symbol_in(r);
            auto rows = r.integer();
            if (!req) return;
            // Returning before st.depth is set means this request starts no row updates after its
            // error.
            if (cfg.depth_error) {
                st.out.push_back(error_frame(*req, *cfg.depth_error,
                                             "Deep market data is not supported for this request"));
                return;
            }
            // A missing, zero or negative count leaves st.rows as it was, 10 at first. This must
            // come before ensure_market(), which reads it.
            if (rows && *rows > 0) st.rows = static_cast<int>(*rows);
            ensure_market();
            st.depth = *req;
            // Every row there is first, as inserts; changes follow.
            const auto snap = st.market->snapshot();
            // The rows are queued with operation 0, bids first. The sending loop empties the queue
            // before it asks the market for more, so a client has the rows before changes to them
            // arrive.
            for (const auto* rows_of : {&snap.bids, &snap.asks}) {
                for (const auto& e : *rows_of) {
                    const msg::Depth d{st.symbol, e.position, 0,         e.side,
                                       e.price,   e.size,     e.exchange};
                    st.out.push_back(depth_frame(cfg, *req, d));
                    ++stats.depth_rows;
                }
            }
            return;
        }
        // Unlike the other subscriptions, this request has no version field to drop: the request
        // id follows the message id directly.
        case 97: {  // tick-by-tick
            ++stats.trade_requests;
            auto req = r.integer();
            st.symbol = symbol_in(r);
            if (!req) return;
            ensure_market();
            st.trades = *req;
            return;
        }
        case 1: {  // market data
            ++stats.market_data_requests;
            (void)r.integer();
            auto req = r.integer();
            st.symbol = symbol_in(r);
            if (!req) return;
            ensure_market();
            st.ticks = *req;
            return;
        }
        // The request id in the frame is not read, since a session holds at most one subscription
        // of each kind. The market stays, so a later subscription continues from its current
        // state.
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

// What the market's next message gives for the active subscriptions (maybe nothing).
void next_data(const Config& cfg, Stats& stats, State& st, std::vector<Bytes>& frames) {
    // st.market must be set, which serve() checks first. One message is taken per call, and one
    // whose kind has no subscription is dropped, leaving frames empty.
    auto m = st.market->next();
    if (auto* d = std::get_if<msg::Depth>(&m); d && st.depth) {
        frames.push_back(depth_frame(cfg, *st.depth, *d));
        ++stats.depth_rows;
    } else if (auto* t = std::get_if<msg::Trade>(&m); t && st.trades) {
        // The time is the fixed day plus the trade's seconds: "09:30:15" becomes 1700006400 +
        // 34215 = 1700040615.
        frames.push_back(MessageWriter()
                             .integer(99)
                             .integer(*st.trades)
                             .integer(2)
                             .integer(kDayStart + seconds_of_day(t->time))
                             .number(t->price)
                             .integer(t->size)
                             .integer(0)
                             .text(t->exchange)
                             .empty()
                             .frame());
    } else if (auto* v = std::get_if<msg::RtVolume>(&m); v && st.ticks) {
        // One volume message gives two frames, the total as a number and then a
        // semicolon-separated text. serve() still counts them as one message.
        frames.push_back(MessageWriter()
                             .integer(2)
                             .integer(6)
                             .integer(*st.ticks)
                             .integer(8)
                             .number(v->total_volume)
                             .frame());
        // The first two fields stay empty, and the time is the start of the fixed day in
        // milliseconds, 1700006400000.
        const std::string rt =
            fmt::format(";;{};{};{};false", kDayStart * 1000, v->total_volume, v->vwap);
        frames.push_back(
            MessageWriter().integer(46).integer(6).integer(*st.ticks).integer(48).text(rt).frame());
    }
}

// The frame reader is taken by value so that bytes buffered during the handshake come along. The
// socket, cfg and stats are references, so serve() has to join this task before it returns.
asio::awaitable<void> read_requests(tcp::socket& socket, tws::FrameReader frames, const Config& cfg,
                                    Stats& stats, int version, std::shared_ptr<State> st) {
    for (;;) {
        auto frame = co_await read_frame(socket, frames);
        if (!frame) break;
        handle_request(cfg, stats, version, *st, *frame);
    }
    // Tells the sending loop to finish, whether the client closed or sent a malformed length.
    st->ended = true;
}

asio::awaitable<void> sleep(std::chrono::steady_clock::duration d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(rt::use_tuple);
}

}  // namespace

asio::awaitable<void> GatewaySim::Impl::serve(tcp::socket socket) {
    auto self = shared_from_this();
    std::array<std::uint8_t, 4> prefix{};
    // These four bytes come before any framing. Reading exactly four leaves the first frame whole
    // for the frame reader.
    auto [pec, pn] = co_await asio::async_read(socket, asio::buffer(prefix), rt::use_tuple);
    if (pec || prefix != std::array<std::uint8_t, 4>{'A', 'P', 'I', 0}) co_return;
    tws::FrameReader frames;
    auto range = co_await read_frame(socket, frames);
    if (!range) co_return;
    // "vMIN..MAX" or "vMAX", maybe followed by options.
    const std::string offer(range->begin(), range->end());
    const auto dots = offer.find("..");
    // "v100..187" is parsed from after the dots and gives 187; "v176" is parsed from after the v
    // and gives 176. atoi stops at the first non-digit, which drops any options.
    const int client_max = std::atoi(offer.c_str() + (dots == std::string::npos ? 1 : dots + 2));
    // The lower side wins: a client at 176 and a server at 187 settle on 176, and contract_frame()
    // then leaves out both version-dependent fields.
    const int version = std::min(client_max, cfg.server_version);
    // Frames are named before they are written: GCC 12 mishandles temporaries and co_await
    // inside conditions and call arguments.
    const Bytes hello = MessageWriter().integer(version).text("20231115 09:30:00 EST").frame();
    const bool greeted = co_await write(socket, hello);
    if (!greeted) co_return;
    auto start = co_await read_frame(socket, frames);
    if (!start) co_return;
    tws::FieldReader r(*start);
    (void)r.skip(2);
    const auto client_id = r.integer();
    if (cfg.close_in_handshake) co_return;
    if (client_id && cfg.ids_in_use.contains(*client_id)) {
        ++stats.refused_ids;
        const Bytes refusal = error_frame(-1, 326,
                                          "Unable to connect as the client id is already in use. "
                                          "Retry with a unique client id.");
        co_await write(socket, refusal);
        co_return;
    }
    const Bytes accounts = MessageWriter().integer(15).integer(1).text("DU1234567").frame();
    const Bytes next_id = MessageWriter().integer(9).integer(1).integer(1).frame();
    const Bytes farm = error_frame(-1, 2104, "Market data farm connection is OK:usfarm");
    for (const Bytes* f : {&accounts, &next_id, &farm}) {
        const bool sent_ok = co_await write(socket, *f);
        if (!sent_ok) co_return;
    }
    // Counted only once all three greeting frames are written, so refused or broken handshakes do
    // not appear here.
    ++stats.sessions;

    auto st = std::make_shared<State>();
    const auto ex = co_await asio::this_coro::executor;
    // Started only now because the handshake reads from the same socket and frame reader. From
    // here on only the loop below writes, so frames cannot interleave.
    auto reader = rt::TaskHandle::spawn(
        ex, read_requests(socket, std::move(frames), cfg, stats, version, st), "gateway requests");
    using clock = std::chrono::steady_clock;
    const auto began = clock::now();
    std::uint64_t sent = 0;
    std::vector<Bytes> data;
    bool ok = true;
    while (ok && !st->ended) {
        while (ok && !st->out.empty()) {
            // Moved into a local before the write, because the reader may add to the queue while
            // the write is suspended.
            const Bytes frame = std::move(st->out.front());
            st->out.pop_front();
            ok = co_await write(socket, frame);
        }
        if (!ok) break;
        // With nothing subscribed, the loop wakes every 2 ms to look for new replies or the end of
        // the session.
        if (!st->market || !(st->depth || st->trades || st->ticks)) {
            co_await sleep(std::chrono::milliseconds(2));
            continue;
        }
        if (cfg.end_after > 0 && sent >= cfg.end_after) {
            gw_log().info("ending the stream after {} messages", sent);
            break;
        }
        // Continuing instead of leaving keeps the connection open, and queued replies are still
        // sent during the stall.
        if (cfg.stall_after > 0 && sent >= cfg.stall_after) {
            co_await sleep(std::chrono::milliseconds(50));
            continue;
        }
        if (cfg.rate > 0) {
            // Message n is due n / rate seconds after the start: at rate 1000, the one after 250
            // sent is due at 250 ms. Measuring from the start keeps late wake-ups from adding up.
            const auto due = began + std::chrono::duration_cast<clock::duration>(
                                         std::chrono::duration<double>(sent / cfg.rate));
            if (due > clock::now()) {
                co_await sleep(due - clock::now());
                // Goes round again instead of sending at once, so replies queued during the sleep
                // go first.
                continue;
            }
        }
        data.clear();
        next_data(cfg, stats, *st, data);
        for (const auto& f : data) {
            if (ok) ok = co_await write(socket, f);
        }
        // Dropped market messages do not count, so they use up neither the rate nor the end and
        // stall limits.
        if (!data.empty()) ++sent;
    }
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
    // The reader refers to this coroutine's socket, so it must have ended before the frame is
    // destroyed. Closing the socket first ends its pending read.
    co_await reader.abort_and_join();
}

}  // namespace quorvane::gateway_sim
