// The three market-data subscriptions: each makes its request, converts what comes and forwards
// it, waiting while its channel is full.
#include "log.hpp"

#include "quorvane/broker/ibkr/convert.hpp"
#include "quorvane/broker/ibkr/ibkr.hpp"
#include "quorvane/core/text.hpp"

#include <array>
#include <vector>

namespace quorvane::ibkr {

namespace asio = boost::asio;
namespace msg = tws::msg;

namespace {

// The gateway's word that its depth rows no longer hold: the book is to be emptied and fresh
// rows follow on the same stream.
constexpr int kDepthReset = 317;

// What one subscription says, at which step.
struct Texts {
    const char* failed;  // ERROR, with the symbol and the error
    const char* active;  // INFO
    const char* error;   // WARN, for an error addressed to the subscription
    const char* ended;   // WARN
};

// The upper bound is exclusive: 2199 is a notice, 2200 an error.
bool is_notice(int code) {
    return code >= 2100 && code < 2200;
}

std::string error_text(const msg::ErrorMessage& e) {
    return fmt::format("error {}: {}", e.code, log_text(e.text));
}

// Sends what one item gave, waiting for room only when the channel is full; false when the
// receiver has gone. A record sent without waiting costs no coroutine of its own, which is most
// of them: the caller awaits this only for what `try_send_all` could not send.
template <class T>
asio::awaitable<bool> send_rest(rt::Sender<T>& tx, std::vector<T>& records, std::size_t from) {
    for (std::size_t i = from; i < records.size(); ++i) {
        const bool sent = co_await tx.send(std::move(records[i]));
        if (!sent) co_return false;
    }
    co_return true;
}

// How many records went without waiting (all of them, or up to a full channel); `gone` when the
// receiver has gone.
template <class T>
std::size_t try_send_all(rt::Sender<T>& tx, std::vector<T>& records, bool& gone) {
    for (std::size_t i = 0; i < records.size(); ++i) {
        switch (tx.try_send_keep(records[i])) {
            case rt::Sender<T>::TrySend::Sent:
                continue;
            case rt::Sender<T>::TrySend::Closed:
                gone = true;
                return i;
            case rt::Sender<T>::TrySend::Full:
                return i;
        }
    }
    return records.size();
}

// `handler` turns an item into records and may take an error item for itself; both name the line
// that says the receiver has gone (nothing: the item was not the handler's).
template <class T, class Request, class Handler>
asio::awaitable<StreamEnd> pump(tws::Client& client, const std::string& symbol, rt::Sender<T>& tx,
                                const Texts& texts, Request request, Handler& handler) {
    // Named first: GCC 12 destroys class temporaries inside co_await expressions twice.
    const tws::Contract contract{symbol};
    auto sub = request(client, contract);
    if (!sub) {
        ilog().error(fmt::runtime(texts.failed), symbol, log_text(sub.error().text));
        co_return StreamEnd::Ended;
    }
    ilog().info(fmt::runtime(texts.active), symbol);
    StreamEnd end = StreamEnd::Ended;
    std::vector<T> records;
    for (;;) {
        // What has come already is taken without a wait of its own (most rows, when busy).
        auto item = sub->try_next();
        if (!item) item = co_await sub->next();
        if (!item) break;
        records.clear();
        const char* dropped = nullptr;
        if (const auto* e = std::get_if<msg::ErrorMessage>(&*item)) {
            dropped = handler.take_error(*e, symbol, records);
            if (!dropped) ilog().warn(fmt::runtime(texts.error), symbol, error_text(*e));
        } else {
            dropped = handler.convert(*item, symbol, records);
        }
        if (records.empty()) continue;
        bool gone = false;
        const std::size_t sent = try_send_all(tx, records, gone);
        bool delivered = !gone && sent == records.size();
        if (!gone && !delivered) delivered = co_await send_rest(tx, records, sent);
        if (!delivered) {
            ilog().debug(fmt::runtime(dropped), symbol);
            end = StreamEnd::ConsumerGone;
            break;
        }
    }
    ilog().warn(fmt::runtime(texts.ended), symbol);
    if constexpr (requires { handler.ended(symbol); }) handler.ended(symbol);
    co_return end;
}

struct DepthHandler {
    std::shared_ptr<DepthRowList> list;
    std::array<bool, kRowFaultKinds> told{};
    std::uint64_t unreadable = 0;  // rows whose numbers the book cannot take

    static constexpr const char* kDropped = "Depth receiver dropped for {}";

    void ended(const std::string& symbol) const {
        if (unreadable > 0)
            ilog().warn("Depth rows skipped for {}: {} the book could not take", symbol,
                        unreadable);
    }

    const char* take_error(const msg::ErrorMessage& e, const std::string& symbol,
                           std::vector<DepthUpdate>& out) {
        if (list && e.code == kDepthReset) {
            list->clear(out);
            ilog().info("Depth reset by the gateway; book cleared");
            return kDropped;
        }
        if (!is_notice(e.code)) return nullptr;
        ilog().warn("Depth notice for {}: {}", symbol, error_text(e));
        return kDropped;
    }

    const char* convert(const msg::Incoming& m, const std::string& symbol,
                        std::vector<DepthUpdate>& out) {
        const auto* row = std::get_if<msg::DepthRow>(&m);
        if (!row) return nullptr;
        auto converted = to_depth_update(*row);
        if (!converted) {
            // A gateway that writes such rows writes them all day: one line, and a count.
            if (unreadable++ == 0) {
                ilog().warn("Depth row for {} skipped: {}; every such row is skipped", symbol,
                            converted.error().text);
            }
            return kDropped;
        }
        DepthUpdate u = std::move(*converted);
        if (!list) {
            out.push_back(std::move(u));
        } else if (const RowFault fault = list->apply(u, out); fault != RowFault::None) {
            auto& seen = told[static_cast<std::size_t>(fault)];
            if (!seen) ilog().warn("Depth row for {}: {}", symbol, list->describe(fault, u));
            seen = true;
        }
        return kDropped;
    }
};

struct TradeHandler {
    const char* take_error(const msg::ErrorMessage&, const std::string&,
                           std::vector<TradeUpdate>&) {
        return nullptr;
    }
    const char* convert(const msg::Incoming& m, const std::string&, std::vector<TradeUpdate>& out) {
        const auto* t = std::get_if<msg::Trade>(&m);
        if (!t) return nullptr;
        out.push_back(to_trade_update(*t));
        return "Trade receiver dropped for {}";
    }
};

struct VolumeHandler {
    const char* take_error(const msg::ErrorMessage&, const std::string&,
                           std::vector<RtVolumeUpdate>&) {
        return nullptr;
    }
    const char* convert(const msg::Incoming& m, const std::string&,
                        std::vector<RtVolumeUpdate>& out) {
        if (const auto* size = std::get_if<msg::TickSize>(&m)) {
            if (auto v = to_rt_volume(*size)) {
                out.push_back(*v);
                return "Volume receiver dropped for {}";
            }
        } else if (const auto* text = std::get_if<msg::TickString>(&m)) {
            if (auto v = to_rt_volume(*text)) {
                out.push_back(*v);
                return "RtVolume receiver dropped for {}";
            }
        }
        return nullptr;
    }
};

template <class T>
Feed<T> own_feed(rt::Executor ex, std::size_t capacity, const char* name,
                 asio::awaitable<StreamEnd> (*stream)(tws::Client, std::string, rt::Sender<T>),
                 tws::Client client, std::string symbol) {
    auto [tx, rx] = rt::channel<T>(ex, capacity);
    auto body = [](decltype(stream) stream, tws::Client client, std::string symbol,
                   rt::Sender<T> tx) -> asio::awaitable<void> {
        co_await stream(std::move(client), std::move(symbol), std::move(tx));
    };
    auto task = rt::TaskHandle::spawn(
        ex, body(stream, std::move(client), std::move(symbol), std::move(tx)), name);
    return Feed<T>{std::move(rx), std::move(task)};
}

}  // namespace

asio::awaitable<StreamEnd> stream_depth(tws::Client client, std::string symbol, int rows,
                                        rt::Sender<DepthUpdate> tx,
                                        std::shared_ptr<DepthRowList> list) {
    ilog().info("Subscribing to market depth for {} ({} rows, smart_depth=true)", symbol, rows);
    static constexpr Texts texts{"Failed to subscribe to market depth for {}: {}",
                                 "Market depth subscription active for {}",
                                 "Depth error for {}: {}", "Market depth stream ended for {}"};
    DepthHandler handler{std::move(list)};
    co_return co_await pump(
        client, symbol, tx, texts,
        [rows](tws::Client& c, const tws::Contract& contract) {
            return c.market_depth(contract, rows, true);
        },
        handler);
}

asio::awaitable<StreamEnd> stream_trades(tws::Client client, std::string symbol,
                                         rt::Sender<TradeUpdate> tx) {
    ilog().info("Subscribing to tick-by-tick trades for {}", symbol);
    static constexpr Texts texts{"Failed to subscribe to trades for {}: {}",
                                 "Trade tick subscription active for {}",
                                 "Trade tick error for {}: {}", "Trade tick stream ended for {}"};
    TradeHandler handler;
    co_return co_await pump(
        client, symbol, tx, texts,
        [](tws::Client& c, const tws::Contract& contract) { return c.tick_by_tick(contract); },
        handler);
}

asio::awaitable<StreamEnd> stream_rtvolume(tws::Client client, std::string symbol,
                                           rt::Sender<RtVolumeUpdate> tx) {
    ilog().info("Subscribing to RT Volume for {}", symbol);
    static constexpr Texts texts{
        "Failed to subscribe to RT Volume for {}: {}", "RT Volume subscription active for {}",
        "RT Volume tick error for {}: {}", "RT Volume stream ended for {}"};
    VolumeHandler handler;
    co_return co_await pump(
        client, symbol, tx, texts,
        [](tws::Client& c, const tws::Contract& contract) {
            return c.market_data(contract, "233");
        },
        handler);
}

Feed<DepthUpdate> subscribe_depth(rt::Executor ex, tws::Client client, std::string symbol,
                                  int rows) {
    auto [tx, rx] = rt::channel<DepthUpdate>(ex, kDepthCapacity);
    auto task = rt::TaskHandle::spawn(
        ex,
        [](tws::Client client, std::string symbol, int rows,
           rt::Sender<DepthUpdate> tx) -> asio::awaitable<void> {
            std::shared_ptr<DepthRowList> as_sent;  // no list: rows as the gateway sent them
            co_await stream_depth(std::move(client), std::move(symbol), rows, std::move(tx),
                                  std::move(as_sent));
        }(std::move(client), std::move(symbol), rows, std::move(tx)),
        "ibkr depth");
    return Feed<DepthUpdate>{std::move(rx), std::move(task)};
}

Feed<TradeUpdate> subscribe_trades(rt::Executor ex, tws::Client client, std::string symbol) {
    return own_feed<TradeUpdate>(ex, kTradeCapacity, "ibkr trades", &stream_trades,
                                 std::move(client), std::move(symbol));
}

Feed<RtVolumeUpdate> subscribe_rtvolume(rt::Executor ex, tws::Client client, std::string symbol) {
    return own_feed<RtVolumeUpdate>(ex, kVolumeCapacity, "ibkr rt volume", &stream_rtvolume,
                                    std::move(client), std::move(symbol));
}

}  // namespace quorvane::ibkr
