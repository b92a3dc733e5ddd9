// The three market-data subscriptions: each a task that makes its request, converts what comes
// and forwards it, waiting while its channel is full.
#include "log.hpp"

#include "quorvane/broker/ibkr/convert.hpp"
#include "quorvane/broker/ibkr/ibkr.hpp"

#include <boost/asio/strand.hpp>

namespace quorvane::ibkr {

namespace asio = boost::asio;
namespace msg = tws::msg;

namespace {

// What one subscription says, at which step.
struct Texts {
    // These go through fmt::runtime, so the compiler does not check them: failed and error need
    // two placeholders, active and ended one.
    const char* failed;  // ERROR, with the symbol and the error
    const char* active;  // INFO
    const char* error;   // WARN, for an error addressed to the subscription
    const char* ended;   // WARN
    bool notices;        // notices (codes 2100 to 2199) told apart from errors
};

// The upper bound is exclusive: 2199 is a notice, 2200 an error.
bool is_notice(int code) {
    return code >= 2100 && code < 2200;
}

// A converted record and what to say if its receiver has gone.
template <class T>
struct Converted {
    T record;
    // Kept with the record because one feed can name different sources, as the volume feed does.
    const char* dropped;  // DEBUG, with the symbol
};

// The body of every subscription task. Its parameters are values because it runs on after the
// function that spawned it has returned. The request is made in here, so a refusal shows up as a
// log line and the end of the task, not as an error to the subscriber's caller.
template <class T, class Request, class Convert>
asio::awaitable<void> pump(tws::Client client, std::string symbol, rt::Sender<T> tx, Texts texts,
                           Request request, Convert convert) {
    // Once made, the subscription is owned by this frame, so leaving the loop by either way out
    // also cancels it on the wire.
    auto sub = request(client, tws::Contract{symbol});
    if (!sub) {
        ilog().error(fmt::runtime(texts.failed), symbol, sub.error().text);
        // Ends the channel's only sender with the task.
        co_return;
    }
    ilog().info(fmt::runtime(texts.active), symbol);
    for (;;) {
        auto item = co_await sub->next();
        // No item means that the connection has closed.
        if (!item) break;
        if (const auto* e = std::get_if<msg::ErrorMessage>(&*item)) {
            const std::string text = fmt::format("error {}: {}", e->code, e->text);
            // The depth wording can be fixed here because only the depth subscription sets
            // notices.
            if (texts.notices && is_notice(e->code)) {
                ilog().warn("Depth notice for {}: {}", symbol, text);
            } else {
                ilog().warn(fmt::runtime(texts.error), symbol, text);
            }
            // An error or notice does not end the stream; reading goes on until the stream itself
            // ends.
            continue;
        }
        std::optional<Converted<T>> converted = convert(*item);
        // Messages the converter does not want are passed over without a log line.
        if (!converted) continue;
        // While the channel is full this waits, and no further item is read from the subscription
        // meanwhile.
        const bool sent = co_await tx.send(std::move(converted->record));
        if (!sent) {
            // The record has been moved from, but dropped is a plain pointer to a literal and
            // still good. This way out also logs the ended text after the loop.
            ilog().debug(fmt::runtime(converted->dropped), symbol);
            break;
        }
    }
    ilog().warn(fmt::runtime(texts.ended), symbol);
}

// Joins the parts of a feed: the sender goes into the task, and the receiver comes back with the
// task's handle. T must be named by the caller, as it appears only in the result; the two
// callables are deduced.
template <class T, class Request, class Convert>
Feed<T> start(rt::Executor ex, std::size_t capacity, tws::Client client, std::string symbol,
              Texts texts, Request request, Convert convert, const char* name) {
    auto [tx, rx] = rt::channel<T>(ex, capacity);
    auto task = rt::TaskHandle::spawn(
        ex, pump<T>(std::move(client), std::move(symbol), std::move(tx), texts, request, convert),
        name);
    return Feed<T>{std::move(rx), std::move(task)};
}

}  // namespace

Feed<DepthUpdate> subscribe_depth(rt::Executor ex, tws::Client client, std::string symbol,
                                  int rows) {
    ilog().info("Subscribing to market depth for {} ({} rows, smart_depth=true)", symbol, rows);
    // The texts are copied into the task, and the literals they point to last for the whole
    // program.
    static constexpr Texts texts{
        "Failed to subscribe to market depth for {}: {}", "Market depth subscription active for {}",
        "Depth error for {}: {}", "Market depth stream ended for {}", true};
    // The request lambda holds rows by value because it is called later, from inside the task.
    return start<DepthUpdate>(
        ex, kDepthCapacity, std::move(client), std::move(symbol), texts,
        [rows](tws::Client& c, const tws::Contract& contract) {
            // With smart depth on, a row's maker field names the exchange, which becomes the
            // record's exchange.
            return c.market_depth(contract, rows, true);
        },
        [](const msg::Incoming& m) -> std::optional<Converted<DepthUpdate>> {
            if (const auto* row = std::get_if<msg::DepthRow>(&m))
                return Converted<DepthUpdate>{to_depth_update(*row),
                                              "Depth receiver dropped for {}"};
            return std::nullopt;
        },
        "ibkr depth");
}

Feed<TradeUpdate> subscribe_trades(rt::Executor ex, tws::Client client, std::string symbol) {
    ilog().info("Subscribing to tick-by-tick trades for {}", symbol);
    static constexpr Texts texts{
        "Failed to subscribe to trades for {}: {}", "Trade tick subscription active for {}",
        "Trade tick error for {}: {}", "Trade tick stream ended for {}", false};
    return start<TradeUpdate>(
        ex, kTradeCapacity, std::move(client), std::move(symbol), texts,
        [](tws::Client& c, const tws::Contract& contract) { return c.tick_by_tick(contract); },
        [](const msg::Incoming& m) -> std::optional<Converted<TradeUpdate>> {
            // Trades are the only items forwarded here; any other kind gives nothing.
            if (const auto* t = std::get_if<msg::Trade>(&m))
                return Converted<TradeUpdate>{to_trade_update(*t), "Trade receiver dropped for {}"};
            return std::nullopt;
        },
        "ibkr trades");
}

Feed<RtVolumeUpdate> subscribe_rtvolume(rt::Executor ex, tws::Client client, std::string symbol) {
    ilog().info("Subscribing to RT Volume for {}", symbol);
    static constexpr Texts texts{
        "Failed to subscribe to RT Volume for {}: {}", "RT Volume subscription active for {}",
        "RT Volume tick error for {}: {}", "RT Volume stream ended for {}", false};
    return start<RtVolumeUpdate>(
        ex, kVolumeCapacity, std::move(client), std::move(symbol), texts,
        [](tws::Client& c, const tws::Contract& contract) {
            // Generic tick 233 asks for RT Volume, whose string ticks carry the VWAP.
            return c.market_data(contract, "233");
        },
        [](const msg::Incoming& m) -> std::optional<Converted<RtVolumeUpdate>> {
            // Two kinds of message feed this channel. A size tick of type 8 with 5000 gives volume
            // 5000 and VWAP 0; a string tick of type 48 whose fifth field is 12.5 gives volume 0
            // and VWAP 12.5.
            if (const auto* size = std::get_if<msg::TickSize>(&m)) {
                if (auto v = to_rt_volume(*size))
                    return Converted<RtVolumeUpdate>{*v, "Volume receiver dropped for {}"};
            } else if (const auto* text = std::get_if<msg::TickString>(&m)) {
                if (auto v = to_rt_volume(*text))
                    return Converted<RtVolumeUpdate>{*v, "RtVolume receiver dropped for {}"};
            }
            // Reached by other message kinds, and by ticks whose type or text to_rt_volume turned
            // down.
            return std::nullopt;
        },
        "ibkr rt volume");
}

}  // namespace quorvane::ibkr
