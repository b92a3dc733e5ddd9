#pragma once
// The relay feed over WebSocket, and the conversion of relay messages into session records that
// the QUIC feed shares.
#include "quorvane/book.hpp"
#include "quorvane/l2_types.hpp"
#include "quorvane/luld.hpp"
#include "quorvane/rt/channel.hpp"
#include "quorvane/rt/watch.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace quorvane {

// The sending ends of a session's six channels, as every feed holds them.
struct FeedSenders {
    rt::Sender<DepthUpdate> depth;
    rt::Sender<TradeUpdate> trades;
    rt::Sender<RtVolumeUpdate> volume;
    rt::Sender<CompanyInfoUpdate> company;
    rt::Sender<std::string> status;
    rt::Sender<LuldUpdate> luld;
};

enum class FeedTransport { WebSocket, Quic };

// Sends the records of one message (awaiting room in each channel). True when the feed must
// stop because the depth, trades or volume consumer has gone.
boost::asio::awaitable<bool> dispatch_l2_message(L2Message message, FeedSenders& senders);

// One Insert per row, bids first then asks, each side taken from the row's own side text.
// Stops at the first send that fails.
boost::asio::awaitable<void> replay_snapshot_entries(std::vector<SnapshotEntry> bids,
                                                     std::vector<SnapshotEntry> asks,
                                                     rt::Sender<DepthUpdate>& depth);

// Warns of a gap in envelope sequence numbers and makes `seq` the new reference.
void track_sequence(std::uint64_t seq, std::uint64_t& last_seq, FeedTransport transport);

// The URL without its query string (which may carry the API key), for log lines and errors.
std::string strip_query(std::string_view url);

// Percent-encodes a query value (RFC 3986 unreserved characters pass unchanged).
std::string percent_encode_query_value(std::string_view value);

// The relay URL with the API key added as the query parameter api_key.
std::string append_api_key(std::string url, std::string_view api_key);

namespace ws_client {

inline constexpr std::chrono::seconds RELAY_RECONNECT_DELAY_WS{5};

// Runs until the shutdown signal says stop (or its sender goes), or a main consumer goes.
// Reconnects without limit. Owns everything it is given.
boost::asio::awaitable<void> subscribe(std::string symbol, std::string url,
                                       rt::WatchReceiver<bool> shutdown, FeedSenders senders,
                                       bool luld_enabled);

}  // namespace ws_client
}  // namespace quorvane
