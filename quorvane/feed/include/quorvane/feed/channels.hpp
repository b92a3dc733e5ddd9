#pragma once
// A session's six channels from a feed to its consumers, bounded: a full channel makes the feed
// wait instead of growing memory.
#include "quorvane/core/records.hpp"
#include "quorvane/feed/book_sync.hpp"
#include "quorvane/feed/link.hpp"
#include "quorvane/rt/channel.hpp"

#include <cstddef>
#include <string>
#include <utility>

namespace quorvane {

// The sending ends of a session's six channels, as every feed holds them. A source lets go at
// once of the senders of channels it never feeds (the broker gateway: status texts and LULD
// bands), so their consumers see the end of the channel at once instead of waiting on it.
struct FeedSenders {
    rt::Sender<DepthUpdate> depth;
    rt::Sender<TradeUpdate> trades;
    rt::Sender<RtVolumeUpdate> volume;
    rt::Sender<CompanyInfoUpdate> company;
    rt::Sender<std::string> status;
    rt::Sender<LuldUpdate> luld;
    // Where the feed says how its link stands, and whether its book may be wrong; none when
    // nobody listens.
    feed::LinkReportPtr link;
    feed::BookHealthPtr health;
};

struct FeedReceivers {
    rt::Receiver<DepthUpdate> depth;
    rt::Receiver<TradeUpdate> trades;
    rt::Receiver<RtVolumeUpdate> volume;
    rt::Receiver<CompanyInfoUpdate> company;
    rt::Receiver<std::string> status;
    rt::Receiver<LuldUpdate> luld;
};

struct FeedChannelSizes {
    std::size_t depth = 1000;
    std::size_t trades = 1000;
    std::size_t volume = 200;
    std::size_t company = 4;
    std::size_t status = 16;
    std::size_t luld = 50;
};

inline std::pair<FeedSenders, FeedReceivers> make_feed_channels(rt::Executor ex,
                                                                FeedChannelSizes sizes = {}) {
    auto [d_tx, d_rx] = rt::channel<DepthUpdate>(ex, sizes.depth);
    auto [t_tx, t_rx] = rt::channel<TradeUpdate>(ex, sizes.trades);
    auto [v_tx, v_rx] = rt::channel<RtVolumeUpdate>(ex, sizes.volume);
    auto [c_tx, c_rx] = rt::channel<CompanyInfoUpdate>(ex, sizes.company);
    auto [s_tx, s_rx] = rt::channel<std::string>(ex, sizes.status);
    auto [l_tx, l_rx] = rt::channel<LuldUpdate>(ex, sizes.luld);
    return {FeedSenders{std::move(d_tx), std::move(t_tx), std::move(v_tx), std::move(c_tx),
                        std::move(s_tx), std::move(l_tx), nullptr, nullptr},
            FeedReceivers{std::move(d_rx), std::move(t_rx), std::move(v_rx), std::move(c_rx),
                          std::move(s_rx), std::move(l_rx)}};
}

}  // namespace quorvane
