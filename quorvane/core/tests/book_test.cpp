/*
 * Tests the order book through its public functions: apply_update stores or removes rows by side
 * and position, best_bid and best_ask pick a price, and aggregate merges rows into price levels.
 * Most tests build a fresh book with the row helper, apply updates in sequence and then inspect
 * the rows or the levels. Grouping rests on price_key, which turns a price into an integer, so its
 * rounding and its limits are tested directly as well.
 */
#include "quorvane/core/book.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>

namespace quorvane {
namespace {

DepthUpdate row(std::int32_t pos, BookSide side, double price, std::int64_t size,
                std::string exchange = "", DepthOperation op = DepthOperation::Insert) {
    return DepthUpdate{pos, side, op, price, size, std::move(exchange)};
}

// Position is the row's identity: the second write to position 0 replaces A with C, while B stays
// at position 1. The count of 3 is updates applied, not rows held.
TEST(BookApply, InsertReplacesRowAtPositionWithoutMovingOthers) {
    L2Book book("AAPL");
    apply_update(book, row(0, BookSide::Bid, 10.0, 100, "A"));
    apply_update(book, row(1, BookSide::Bid, 9.9, 200, "B"));
    apply_update(book, row(0, BookSide::Bid, 10.1, 50, "C"));
    ASSERT_EQ(book.bids.size(), 2u);
    EXPECT_EQ(book.bids.at(0).exchange, "C");
    EXPECT_EQ(book.bids.at(0).price, 10.1);
    EXPECT_EQ(book.bids.at(0).size, 50);
    EXPECT_EQ(book.bids.at(1).exchange, "B");
    EXPECT_EQ(book.update_count, 3u);
}

// Each case starts with a row already at position 4, so a removal can be told from an update that
// did nothing. Sizes other than zero are stored as given, even -5, while zero removes the row.
TEST(BookApply, OperationAndSizeTable) {
    struct Case {
        const char* name;
        std::uint8_t op;
        std::int64_t size;
        bool row_present_after;
    };
    const Case cases[] = {
        {"insert sets", 0, 10, true},         {"update sets", 1, 10, true},
        {"insert zero removes", 0, 0, false}, {"update zero removes", 1, 0, false},
        {"delete removes", 2, 10, false},     {"op 3 deletes", 3, 10, false},
        {"op 255 deletes", 255, 0, false},    {"negative size kept", 1, -5, true},
    };
    for (const auto& c : cases) {
        L2Book book("X");
        apply_update(book, row(4, BookSide::Ask, 5.0, 7, "Z"));
        DepthUpdate u = row(4, BookSide::Ask, 6.0, c.size, "Y");
        // The raw cast bypasses depth_operation_from_code, which would turn 3 into Update; here
        // the book itself must treat 3 and 255 as deletes.
        u.operation = static_cast<DepthOperation>(c.op);
        apply_update(book, u);
        EXPECT_EQ(book.asks.contains(4), c.row_present_after) << c.name;
        if (c.row_present_after) {
            EXPECT_EQ(book.asks.at(4).size, c.size) << c.name;
        }
        EXPECT_EQ(book.update_count, 2u) << c.name;
    }
}

// Deleting an absent row is no error and creates nothing, yet it counts as an applied update.
TEST(BookApply, DeleteOfMissingRowStillCounts) {
    L2Book book("X");
    apply_update(book, row(3, BookSide::Bid, 1.0, 0, "", DepthOperation::Delete));
    EXPECT_TRUE(book.bids.empty());
    EXPECT_EQ(book.update_count, 1u);
}

TEST(BookApply, AnySideCodeOtherThanZeroIsAsk) {
    L2Book book("X");
    DepthUpdate u = row(0, BookSide::Bid, 1.0, 5);
    // Casts a value beyond the two sides, to pin down that the book falls back to asks instead of
    // dropping the row.
    u.side = static_cast<BookSide>(2);
    apply_update(book, u);
    EXPECT_TRUE(book.bids.empty());
    EXPECT_EQ(book.asks.size(), 1u);
}

TEST(BookBest, EmptyAndOneSided) {
    L2Book book("X");
    EXPECT_FALSE(book.best_bid());
    EXPECT_FALSE(book.best_ask());
    apply_update(book, row(0, BookSide::Bid, 10.0, 1));
    apply_update(book, row(1, BookSide::Bid, 10.5, 1));
    apply_update(book, row(2, BookSide::Bid, 9.5, 1));
    // The best bid sits at position 1, between 10.0 and 9.5, so the answer must come from
    // comparing prices and not from the first position.
    EXPECT_EQ(book.best_bid(), 10.5);
    EXPECT_FALSE(book.best_ask());
    apply_update(book, row(0, BookSide::Ask, 11.0, 1));
    apply_update(book, row(1, BookSide::Ask, 10.75, 1));
    EXPECT_EQ(book.best_ask(), 10.75);
}

// A NaN compares false with everything, so a plain maximum could get stuck on it when it comes
// first. Here it sits at position 0 and the valid 10.0 must still win; aggregate must leave it out
// too, or there would be a second level.
TEST(BookBest, NanRowsAreSkipped) {
    L2Book book("X");
    const double nan = std::numeric_limits<double>::quiet_NaN();
    apply_update(book, row(0, BookSide::Bid, nan, 1));
    EXPECT_FALSE(book.best_bid());
    apply_update(book, row(1, BookSide::Bid, 10.0, 1));
    EXPECT_EQ(book.best_bid(), 10.0);
    EXPECT_EQ(L2Book::aggregate(book.bids, 10, true).size(), 1u);
}

// Within a level the exchanges are ordered by size, so B with 300 precedes A with 100 although A
// has the lower position.
TEST(BookAggregate, SamePriceMergesLargestExchangeFirst) {
    L2Book book("X");
    apply_update(book, row(0, BookSide::Bid, 10.0, 100, "A"));
    apply_update(book, row(1, BookSide::Bid, 10.0, 300, "B"));
    auto levels = L2Book::aggregate(book.bids, 10, true);
    ASSERT_EQ(levels.size(), 1u);
    EXPECT_EQ(levels[0].price, 10.0);
    EXPECT_EQ(levels[0].total_size, 400);
    ASSERT_EQ(levels[0].exchanges.size(), 2u);
    EXPECT_EQ(levels[0].exchanges[0], (std::pair<std::string, std::int64_t>{"B", 300}));
    EXPECT_EQ(levels[0].exchanges[1], (std::pair<std::string, std::int64_t>{"A", 100}));
}

// Keys count steps of 0.0001. 10.00001 and 10.00004 scale to 100000.1 and 100000.4, and both round
// to 100000, so they share a level; 10.0001 gives 100001 and stays apart from 10.0.
TEST(BookAggregate, PriceKeyGrouping) {
    L2Book book("X");
    apply_update(book, row(0, BookSide::Bid, 10.00001, 1, "A"));
    apply_update(book, row(1, BookSide::Bid, 10.00004, 2, "B"));
    EXPECT_EQ(L2Book::aggregate(book.bids, 10, true).size(), 1u);
    EXPECT_EQ(price_key(10.00001), 100000);

    L2Book two("X");
    apply_update(two, row(0, BookSide::Bid, 10.0, 1, "A"));
    apply_update(two, row(1, BookSide::Bid, 10.0001, 2, "B"));
    EXPECT_EQ(L2Book::aggregate(two.bids, 10, true).size(), 2u);
}

TEST(BookAggregate, PriceKeyRoundingAndSaturation) {
    struct Case {
        double price;
        std::int64_t key;
    };
    // Scaled by 10000, 0.00005 is 0.5 and rounds to 1. Values beyond the 64-bit range must be
    // clamped and NaN given a fixed key, because converting such a double to an integer is
    // undefined in C++.
    const Case cases[] = {
        {0.00005, 1},  // half away from zero
        {-0.00005, -1},
        {std::numeric_limits<double>::quiet_NaN(), 0},
        {1e300, std::numeric_limits<std::int64_t>::max()},
        {-1e300, std::numeric_limits<std::int64_t>::min()},
        {std::numeric_limits<double>::infinity(), std::numeric_limits<std::int64_t>::max()},
    };
    for (const auto& c : cases) EXPECT_EQ(price_key(c.price), c.key) << c.price;
}

TEST(BookAggregate, DirectionAndDepth) {
    L2Book book("X");
    apply_update(book, row(0, BookSide::Bid, 9.0, 1, "A"));
    apply_update(book, row(1, BookSide::Bid, 10.0, 1, "B"));
    apply_update(book, row(2, BookSide::Bid, 11.0, 1, "C"));
    // The depth limit applies after sorting: two levels out of 9, 10 and 11 are 11 and 10, not the
    // first two rows stored.
    auto bids = L2Book::aggregate(book.bids, 2, true);
    ASSERT_EQ(bids.size(), 2u);
    EXPECT_EQ(bids[0].price, 11.0);
    EXPECT_EQ(bids[1].price, 10.0);
    // Passes the bid rows with the flag turned round, which shows that the order follows the flag
    // and not the side the rows came from.
    auto asks = L2Book::aggregate(book.bids, 2, false);
    ASSERT_EQ(asks.size(), 2u);
    EXPECT_EQ(asks[0].price, 9.0);
    EXPECT_EQ(asks[1].price, 10.0);
    EXPECT_TRUE(L2Book::aggregate(book.bids, 0, true).empty());
    EXPECT_EQ(L2Book::aggregate(book.bids, 50, true).size(), 3u);
    EXPECT_TRUE(L2Book::aggregate(BookRows{}, 10, true).empty());
}

// Negative sizes take part in the sum, 10 - 3 = 7, and an empty exchange name is kept as an entry
// of its own.
TEST(BookAggregate, EmptyExchangeAndNegativeSizesSummed) {
    L2Book book("X");
    apply_update(book, row(0, BookSide::Ask, 5.0, 10, ""));
    apply_update(book, row(1, BookSide::Ask, 5.0, -3, "N"));
    auto levels = L2Book::aggregate(book.asks, 5, false);
    ASSERT_EQ(levels.size(), 1u);
    EXPECT_EQ(levels[0].total_size, 7);
    EXPECT_EQ(levels[0].exchanges[0].first, "");
    EXPECT_EQ(levels[0].exchanges[1].first, "N");
}

// Signed overflow is undefined in C++, so the total has to be added in a way that wraps; the
// maximum plus 1 must give the minimum.
TEST(BookAggregate, HugeSizesWrapInsteadOfOverflowing) {
    L2Book book("X");
    apply_update(book, row(0, BookSide::Bid, 1.0, std::numeric_limits<std::int64_t>::max(), "A"));
    apply_update(book, row(1, BookSide::Bid, 1.0, 1, "B"));
    auto levels = L2Book::aggregate(book.bids, 1, true);
    ASSERT_EQ(levels.size(), 1u);
    EXPECT_EQ(levels[0].total_size, std::numeric_limits<std::int64_t>::min());
}

// Many rows over many prices: the kept ladder must match a straightforward reference.
TEST(BookAggregate, MatchesReferenceOnLargeBook) {
    L2Book book("X");
    // The remainder by 137 spreads 1000 rows over 137 prices from 100.00 down to 98.64, 7 or 8
    // rows to a price, so both merging and the cut to 50 levels are exercised.
    for (int i = 0; i < 1000; ++i) {
        apply_update(book, row(i, BookSide::Bid, 100.0 - (i % 137) * 0.01, i + 1,
                               "EX" + std::to_string(i % 7)));
    }
    auto levels = L2Book::aggregate(book.bids, 50, true);
    ASSERT_EQ(levels.size(), 50u);
    std::map<std::int64_t, std::int64_t> ref;
    for (const auto& [pos, e] : book.bids) ref[price_key(e.price)] += e.size;
    // The map sorts keys upwards, so walking it backwards gives the highest price first, the order
    // expected of the levels.
    auto it = ref.rbegin();
    for (const auto& level : levels) {
        ASSERT_EQ(price_key(level.price), it->first);
        EXPECT_EQ(level.total_size, it->second);
        // The exchange entries of a level must add up to its total and must not grow from one to
        // the next; equal sizes are allowed.
        std::int64_t sum = 0;
        for (std::size_t k = 0; k < level.exchanges.size(); ++k) {
            sum += level.exchanges[k].second;
            if (k > 0) {
                EXPECT_GE(level.exchanges[k - 1].second, level.exchanges[k].second);
            }
        }
        EXPECT_EQ(sum, level.total_size);
        ++it;
    }
}

}  // namespace
}  // namespace quorvane
