/*
 * Converts each decoded relay message into its session record and awaits the send on the matching
 * channel. dispatch_l2_message picks the conversion by the variant's index; a snapshot goes
 * through replay_snapshot_entries, which puts its rows on the same depth channel as single
 * updates. For depth, trades and volume the result of the send becomes the answer to the feed.
 */
#include "quorvane/feed/dispatch.hpp"

namespace quorvane {

namespace asio = boost::asio;

// GCC 12 mishandles class-type temporaries inside co_await expressions (double destruction):
// records are built in named locals before they are awaited on.

asio::awaitable<void> replay_snapshot_entries(std::vector<SnapshotEntry> bids,
                                              std::vector<SnapshotEntry> asks,
                                              rt::Sender<DepthUpdate>& depth) {
    // The vectors are by-value parameters, so the rows live in the coroutine frame across each
    // suspension and their strings can be moved out. Looping over pointers avoids copying either
    // side.
    for (auto* rows : {&bids, &asks}) {
        for (auto& row : *rows) {
            DepthUpdate u{
                row.position, book_side_from_text(row.side), DepthOperation::Insert, row.price,
                row.size,     std::move(row.exchange)};
            // A failed send on the bid side leaves the asks unsent as well.
            const bool sent = co_await depth.send(std::move(u));
            if (!sent) co_return;
        }
    }
}

asio::awaitable<bool> dispatch_l2_message(L2Message message, FeedSenders& s) {
    // The case numbers must follow the order of alternatives in L2Message; after a reordering,
    // std::get would throw std::bad_variant_access.
    switch (message.index()) {
        case 0: {
            auto& m = std::get<msg::Depth>(message);
            DepthUpdate u{m.position,
                          book_side_from_text(m.side),
                          depth_operation_from_code(m.operation),
                          m.price,
                          m.size,
                          std::move(m.exchange)};
            const bool sent = co_await s.depth.send(std::move(u));
            co_return !sent;
        }
        case 1: {
            auto& m = std::get<msg::Trade>(message);
            TradeUpdate t{std::move(m.time), m.price, m.size, std::move(m.exchange)};
            const bool sent = co_await s.trades.send(std::move(t));
            co_return !sent;
        }
        case 2: {
            auto& m = std::get<msg::RtVolume>(message);
            RtVolumeUpdate v{m.total_volume, m.vwap};
            const bool sent = co_await s.volume.send(v);
            co_return !sent;
        }
        case 3: {
            auto& m = std::get<msg::ContractInfo>(message);
            // A gone company consumer costs only the record.
            CompanyInfoUpdate c =
                CompanyInfo{std::move(m.long_name), std::move(m.industry), std::move(m.category)};
            co_await s.company.send(std::move(c));
            co_return false;
        }
        case 4: {
            auto& m = std::get<msg::Snapshot>(message);
            co_await replay_snapshot_entries(std::move(m.bids), std::move(m.asks), s.depth);
            co_return false;
        }
        case 5: {
            auto& m = std::get<msg::DepthStatus>(message);
            co_await s.status.send(std::move(m.message));
            co_return false;
        }
        // Takes every remaining index, so a further alternative needs its own case above or
        // std::get throws here.
        default: {
            const LuldUpdate band = luld::from_message(std::get<msg::Luld>(message));
            co_await s.luld.send(band);
            co_return false;
        }
    }
}

}  // namespace quorvane
