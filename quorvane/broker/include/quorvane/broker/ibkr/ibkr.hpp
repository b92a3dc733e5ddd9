#pragma once
// The viewer's side of a broker gateway session: connecting with a client id (the next ones
// tried while the gateway says an id is taken), the company line, and the three market-data
// subscriptions, each a task feeding a bounded channel with the records every feed produces.
#include "quorvane/broker/ibkr/depth_list.hpp"
#include "quorvane/broker/tws/client.hpp"
#include "quorvane/core/records.hpp"
#include "quorvane/rt/channel.hpp"
#include "quorvane/rt/task.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>

namespace quorvane::ibkr {

// Where a broker session goes, as whom, and how many depth rows a side it asks for. The
// defaults are the gateway's usual address and the viewer's usual client id and rows.
struct Gateway {
    std::string host = "127.0.0.1";
    std::uint16_t port = 4001;
    std::int32_t client_id = 1100;
    std::int32_t rows = 10;
    // How long a frame may be under way before the connection is dropped as stuck.
    std::chrono::milliseconds frame_limit = tws::kFrameLimit;
};

// Channel capacities: a full channel holds its subscription back, nothing is dropped.
inline constexpr std::size_t kDepthCapacity = 1000;
inline constexpr std::size_t kTradeCapacity = 1000;
inline constexpr std::size_t kVolumeCapacity = 200;
// Client ids tried, from the configured one up.
inline constexpr int kClientIdAttempts = 10;

// A subscription's records and the task that produces them; the task ends at the end of the
// stream or at its first send after the receiver has gone.
template <class T>
struct Feed {
    rt::Receiver<T> records;
    rt::TaskHandle task;
};

// How a subscription's stream ended: the gateway's stream (or the whole connection) ended, or
// the consumer of its records has gone.
enum class StreamEnd { Ended, ConsumerGone };

// To the gateway as its client id, or the next ids while the gateway says one is taken.
boost::asio::awaitable<Result<tws::Client>> connect(rt::Executor ex, const Gateway& gateway);

// The first contract-details entry's long name, industry and category; nothing (after a
// warning) when the request fails or finds nothing.
boost::asio::awaitable<CompanyInfoUpdate> fetch_company_info(tws::Client client,
                                                             std::string symbol);

// One subscription each, streamed into a channel the caller made, until the stream ends or the
// receiver has gone. With a `list`, depth rows go through it (depth_list.hpp) and the records
// sent are the slot writes that make the book equal to the gateway's rows, and the gateway's
// depth reset (error 317) clears them; without one, every gateway row is sent as converted,
// its position as the gateway numbers it.
boost::asio::awaitable<StreamEnd> stream_depth(tws::Client client, std::string symbol, int rows,
                                               rt::Sender<DepthUpdate> tx,
                                               std::shared_ptr<DepthRowList> list);
boost::asio::awaitable<StreamEnd> stream_trades(tws::Client client, std::string symbol,
                                                rt::Sender<TradeUpdate> tx);
boost::asio::awaitable<StreamEnd> stream_rtvolume(tws::Client client, std::string symbol,
                                                  rt::Sender<RtVolumeUpdate> tx);

// The same, each with a channel of its own and a task of its own (rows as the gateway sent them).
Feed<DepthUpdate> subscribe_depth(rt::Executor ex, tws::Client client, std::string symbol,
                                  int rows);
Feed<TradeUpdate> subscribe_trades(rt::Executor ex, tws::Client client, std::string symbol);
Feed<RtVolumeUpdate> subscribe_rtvolume(rt::Executor ex, tws::Client client, std::string symbol);

}  // namespace quorvane::ibkr
