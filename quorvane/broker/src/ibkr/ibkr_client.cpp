/*
 * Opens one broker connection and shares it among five tasks: three subscriptions, the company
 * line, and one that holds the session's own handle until the stop signal. Each task has its own
 * copy of the client, and the connection closes once every copy has gone. The caller gets the
 * receivers and task handles as soon as the tasks are started, without waiting for data.
 */
#include "quorvane/broker/ibkr/ibkr_client.hpp"

#include "quorvane/core/log.hpp"

namespace quorvane::ibkr_client {

namespace asio = boost::asio;

namespace {

spdlog::logger& clog() {
    static spdlog::logger& l = log::target("quorvane::ibkr_client");
    return l;
}

asio::awaitable<void> send_company(tws::Client client, std::string symbol,
                                   rt::Sender<CompanyInfoUpdate> tx) {
    auto info = co_await ibkr::fetch_company_info(std::move(client), symbol);
    co_await tx.send(std::move(info));  // a receiver that has gone is no matter
}

// Holds the session's own handle until the stop signal asks (or can no longer change).
asio::awaitable<void> release_on_stop(tws::Client client, std::string symbol, rt::StopSignal stop) {
    // The handle is then moved into an inner block, so that it is dropped before the log line and
    // not when the coroutine frame goes.
    co_await stop.until_requested();
    { auto released = std::move(client); }
    clog().info("IBKR direct connection released for {}", symbol);
}

}  // namespace

asio::awaitable<Result<BrokerFeeds>> subscribe(rt::Executor ex, config::Args args,
                                               std::string symbol, rt::StopSignal stop) {
    auto client = co_await ibkr::connect(ex, args);
    // Nothing has been spawned yet, so a failed connection leaves no task behind.
    if (!client) co_return client.error();
    BrokerFeeds feeds;
    auto depth = ibkr::subscribe_depth(ex, *client, symbol, args.ibkr_rows);
    auto trades = ibkr::subscribe_trades(ex, *client, symbol);
    auto volume = ibkr::subscribe_rtvolume(ex, *client, symbol);
    auto [company_tx, company_rx] = rt::channel<CompanyInfoUpdate>(ex, kCompanyCapacity);
    feeds.depth = std::move(depth.records);
    feeds.trades = std::move(trades.records);
    feeds.volume = std::move(volume.records);
    feeds.company = std::move(company_rx);
    feeds.tasks.push_back(std::move(depth.task));
    feeds.tasks.push_back(std::move(trades.task));
    feeds.tasks.push_back(std::move(volume.task));
    feeds.tasks.push_back(rt::TaskHandle::spawn(
        ex, send_company(*client, symbol, std::move(company_tx)), "ibkr company"));
    // The client's last use here, so it is moved; a copy left in this frame would hold the
    // connection too.
    feeds.tasks.push_back(rt::TaskHandle::spawn(
        ex, release_on_stop(std::move(*client), symbol, std::move(stop)), "ibkr release"));
    co_return feeds;
}

}  // namespace quorvane::ibkr_client
