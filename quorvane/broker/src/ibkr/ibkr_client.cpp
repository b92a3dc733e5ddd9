#include "quorvane/broker/ibkr/ibkr_client.hpp"

#include "quorvane/core/log.hpp"
#include "quorvane/core/text.hpp"
#include "quorvane/feed/reconnect.hpp"
#include "quorvane/rt/task_set.hpp"

#include <atomic>
#include <memory>

namespace quorvane::ibkr_client {

namespace asio = boost::asio;

namespace {

spdlog::logger& clog() {
    static spdlog::logger& l = log::target("quorvane::ibkr_client");
    return l;
}

// What a session's broker side keeps from one connection to the next.
struct Session {
    rt::Executor ex;
    ibkr::Gateway gateway;
    std::string symbol;
    Options options;
    rt::Sender<DepthUpdate> depth;
    rt::Sender<TradeUpdate> trades;
    rt::Sender<RtVolumeUpdate> volume;
    rt::Sender<CompanyInfoUpdate> company;
    // The rows the book mirrors, when it mirrors them (DepthRows::BookSlots); shared with the
    // depth subscription of the connection in use.
    std::shared_ptr<ibkr::DepthRowList> rows;
    feed::LinkReportPtr link;
    // Set once a company line has been delivered; a connection lost before that fetches again.
    std::shared_ptr<std::atomic<bool>> company_sent = std::make_shared<std::atomic<bool>>(false);
};

enum class ConnectionEnd { Lost, Stop };

// A subscription's stream, reporting how it ended.
asio::awaitable<void> report_end(asio::awaitable<ibkr::StreamEnd> stream,
                                 rt::Sender<ibkr::StreamEnd> ends) {
    const ibkr::StreamEnd end = co_await std::move(stream);
    ends.try_send(end);
}

asio::awaitable<void> send_company(tws::Client client, std::string symbol,
                                   rt::Sender<CompanyInfoUpdate> tx,
                                   std::shared_ptr<std::atomic<bool>> sent) {
    auto info = co_await ibkr::fetch_company_info(std::move(client), symbol);
    const bool present = info.has_value();
    co_await tx.send(std::move(info));  // a receiver that has gone is no matter
    if (present) sent->store(true);
}

// One connection's subscriptions, until the stop, a consumer gone, or the connection's end
// (every subscription ends with it). `note` says why, when the client itself ended it.
asio::awaitable<ConnectionEnd> serve(Session& s, tws::Client client, rt::StopSignal& stop,
                                     std::shared_ptr<const tws::EndNote>& note) {
    note = client.end_note();
    constexpr std::size_t kStreams = 3;
    auto ends = rt::channel<ibkr::StreamEnd>(s.ex, kStreams);
    rt::TaskSet tasks;
    tasks.spawn(s.ex,
                report_end(ibkr::stream_depth(client, s.symbol, s.gateway.rows, s.depth, s.rows),
                           ends.first),
                "ibkr depth");
    tasks.spawn(s.ex, report_end(ibkr::stream_trades(client, s.symbol, s.trades), ends.first),
                "ibkr trades");
    tasks.spawn(s.ex, report_end(ibkr::stream_rtvolume(client, s.symbol, s.volume), ends.first),
                "ibkr rt volume");
    if (!s.company_sent->load()) {
        tasks.spawn(s.ex, send_company(client, s.symbol, s.company, s.company_sent),
                    "ibkr company");
    }
    ends.first.reset();
    // The subscriptions hold the connection; this handle goes so that their end is its end.
    { auto released = std::move(client); }

    ConnectionEnd end = ConnectionEnd::Lost;
    for (;;) {
        auto first = co_await stop.race(ends.second.recv());
        if (stop.requested()) {
            end = ConnectionEnd::Stop;
            clog().info("IBKR direct connection released for {}", s.symbol);
            break;
        }
        if (first) {
            if (*first && **first == ibkr::StreamEnd::ConsumerGone) end = ConnectionEnd::Stop;
            break;
        }
    }
    // The others end with the connection anyway; ended here, a stop or a consumer gone closes
    // the connection at once rather than at each subscription's next item.
    co_await rt::clear_cancellation();
    co_await tasks.stop();
    co_return end;
}

// The rows held describe a book the gateway is no longer sending: they go before fresh rows come.
asio::awaitable<bool> clear_rows(Session& s) {
    if (!s.rows) co_return true;
    std::vector<DepthUpdate> deletes;
    s.rows->clear(deletes);
    for (auto& d : deletes) {
        const bool sent = co_await s.depth.send(std::move(d));
        if (!sent) co_return false;
    }
    co_return true;
}

asio::awaitable<void> run(Session s, tws::Client first, rt::StopSignal stop) {
    std::optional<tws::Client> client(std::move(first));
    const feed::ReconnectPolicy policy{
        &clog(), s.options.reconnect_delay, "IBKR session: shutdown before connect for {}",
        "Broker connection lost, reconnecting...", "IBKR session for {} ended: {}"};
    co_await feed::reconnect_loop(
        stop, s.symbol, policy,
        [&]() -> asio::awaitable<feed::Attempt> {
            if (!client) {
                auto connected = co_await stop.race(ibkr::connect(s.ex, s.gateway));
                if (!connected) {
                    co_return stop.requested() ? feed::AttemptEnd::Stop
                                               : feed::AttemptEnd::ReconnectQuiet;
                }
                if (!*connected) {
                    clog().warn("IBKR reconnect failed for {}: {}", s.symbol,
                                log_text(connected->error().text));
                    co_return feed::Attempt(feed::AttemptEnd::ReconnectQuiet,
                                            "broker: " + connected->error().text);
                }
                client = std::move(**connected);
            }
            // The gateway has answered the handshake: the link works.
            if (s.link) s.link->report(feed::LinkState::Kind::Live);
            auto held = std::move(*client);
            client.reset();
            std::shared_ptr<const tws::EndNote> note;
            const ConnectionEnd end = co_await serve(s, std::move(held), stop, note);
            if (end == ConnectionEnd::Stop) co_return feed::AttemptEnd::Stop;
            const bool cleared = co_await clear_rows(s);
            if (!cleared) co_return feed::AttemptEnd::Stop;
            const std::string why = note ? note->text() : std::string();
            co_return feed::Attempt(
                feed::AttemptEnd::Reconnect,
                why.empty() ? "broker connection lost" : "broker connection dropped: " + why);
        },
        s.link.get());
}

}  // namespace

asio::awaitable<Result<rt::TaskHandle>> subscribe(rt::Executor ex, ibkr::Gateway gateway,
                                                  std::string symbol, FeedSenders senders,
                                                  rt::StopSignal stop, Options options) {
    // Never fed here: the consumers see their end at once (channels.hpp).
    senders.status.reset();
    senders.luld.reset();
    auto client = co_await ibkr::connect(ex, gateway);
    if (!client) co_return client.error();
    const auto rows = gateway.rows;
    Session s{ex,
              std::move(gateway),
              symbol,
              options,
              std::move(senders.depth),
              std::move(senders.trades),
              std::move(senders.volume),
              std::move(senders.company),
              options.depth_rows == DepthRows::BookSlots
                  ? std::make_shared<ibkr::DepthRowList>(rows)
                  : nullptr,
              std::move(senders.link)};
    co_return rt::TaskHandle::spawn(ex, run(std::move(s), std::move(*client), std::move(stop)),
                                    "ibkr session");
}

}  // namespace quorvane::ibkr_client
