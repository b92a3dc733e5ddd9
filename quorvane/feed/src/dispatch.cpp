#include "quorvane/feed/dispatch.hpp"

#include "quorvane/core/text.hpp"

#include <type_traits>

namespace quorvane {

namespace asio = boost::asio;

// GCC 12 mishandles class-type temporaries inside co_await expressions (double destruction):
// records are built in named locals before they are awaited on.
//
// The decoder has checked that every text is UTF-8; what a relay may still put in it (control
// characters) goes here, before any of it reaches the page or a log.

DepthUpdate to_record(msg::Depth&& m) {
    clean_in_place(m.exchange);
    return DepthUpdate{
        m.position, book_side_from_text(m.side), depth_operation_from_code(m.operation), m.price,
        m.size,     std::move(m.exchange)};
}

DepthUpdate to_record(SnapshotEntry&& row) {
    clean_in_place(row.exchange);
    return DepthUpdate{
        row.position, book_side_from_text(row.side), DepthOperation::Insert, row.price,
        row.size,     std::move(row.exchange)};
}

TradeUpdate to_record(msg::Trade&& m) {
    clean_in_place(m.time);
    clean_in_place(m.exchange);
    return TradeUpdate{std::move(m.time), m.price, m.size, std::move(m.exchange)};
}

RtVolumeUpdate to_record(const msg::RtVolume& m) {
    return RtVolumeUpdate{m.total_volume, m.vwap};
}

CompanyInfoUpdate to_record(msg::ContractInfo&& m) {
    for (auto* text : {&m.long_name, &m.industry, &m.category}) clean_in_place(*text);
    return CompanyInfo{std::move(m.long_name), std::move(m.industry), std::move(m.category)};
}

namespace luld {

LuldUpdate from_message(const msg::Luld& m) {
    return LuldUpdate{m.limit_up, m.limit_down};
}

}  // namespace luld

asio::awaitable<void> replay_snapshot_entries(std::vector<SnapshotEntry> bids,
                                              std::vector<SnapshotEntry> asks,
                                              rt::Sender<DepthUpdate>& depth) {
    for (auto* rows : {&bids, &asks}) {
        for (auto& row : *rows) {
            DepthUpdate record = to_record(std::move(row));
            const bool sent = co_await depth.send(std::move(record));
            if (!sent) co_return;
        }
    }
}

namespace {

// Records whose consumer's end ends the feed: true when it has gone.
template <class T>
asio::awaitable<bool> send_main(rt::Sender<T>& tx, T record) {
    const bool sent = co_await tx.send(std::move(record));
    co_return !sent;
}

// Records whose consumer may go without ending the feed: only the record is lost.
template <class T>
asio::awaitable<bool> send_side(rt::Sender<T>& tx, T record) {
    co_await tx.send(std::move(record));
    co_return false;
}

asio::awaitable<bool> send_records(msg::Depth&& m, FeedSenders& s) {
    return send_main(s.depth, to_record(std::move(m)));
}
asio::awaitable<bool> send_records(msg::Trade&& m, FeedSenders& s) {
    return send_main(s.trades, to_record(std::move(m)));
}
asio::awaitable<bool> send_records(msg::RtVolume&& m, FeedSenders& s) {
    return send_main(s.volume, to_record(m));
}
asio::awaitable<bool> send_records(msg::ContractInfo&& m, FeedSenders& s) {
    return send_side(s.company, to_record(std::move(m)));
}
asio::awaitable<bool> send_records(msg::Snapshot&& m, FeedSenders& s) {
    co_await replay_snapshot_entries(std::move(m.bids), std::move(m.asks), s.depth);
    co_return false;
}
asio::awaitable<bool> send_records(msg::DepthStatus&& m, FeedSenders& s) {
    clean_in_place(m.message);
    return send_side(s.status, std::move(m.message));
}
asio::awaitable<bool> send_records(msg::Luld&& m, FeedSenders& s) {
    return send_side(s.luld, luld::from_message(m));
}

}  // namespace

asio::awaitable<bool> dispatch_l2_message(L2Message message, FeedSenders& s) {
    auto send =
        std::visit([&s](auto&& m) { return send_records(std::move(m), s); }, std::move(message));
    co_return co_await std::move(send);
}

}  // namespace quorvane
