#pragma once
// Relay messages turned into session records: the conversion every relay feed shares.
#include "quorvane/core/envelope.hpp"
#include "quorvane/feed/channels.hpp"

#include <boost/asio/awaitable.hpp>

#include <vector>

namespace quorvane {

// One message's record.
DepthUpdate to_record(msg::Depth&& m);
// A snapshot row is an Insert at its position, on the side its own text names.
DepthUpdate to_record(SnapshotEntry&& row);
TradeUpdate to_record(msg::Trade&& m);
RtVolumeUpdate to_record(const msg::RtVolume& m);
CompanyInfoUpdate to_record(msg::ContractInfo&& m);

namespace luld {
// The band a "luld" message carries.
LuldUpdate from_message(const msg::Luld& m);
}  // namespace luld

// Sends the records of one message (awaiting room in each channel). True when the feed must
// stop because the depth, trades or volume consumer has gone.
boost::asio::awaitable<bool> dispatch_l2_message(L2Message message, FeedSenders& senders);

// One Insert per row, bids first then asks, each side taken from the row's own side text.
// Stops at the first send that fails.
boost::asio::awaitable<void> replay_snapshot_entries(std::vector<SnapshotEntry> bids,
                                                     std::vector<SnapshotEntry> asks,
                                                     rt::Sender<DepthUpdate>& depth);

}  // namespace quorvane
