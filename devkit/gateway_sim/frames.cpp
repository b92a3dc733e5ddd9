/*
 * Builds the messages the gateway sends, each returned as one finished frame. A builder starts a
 * fresh MessageWriter, adds its fields in wire order and closes with frame(), so a client knows a
 * field only by its position and none can be dropped or moved. No builder keeps state from one
 * call to the next; the caller queues or writes the bytes. The two RT Volume functions return bare
 * text, which becomes a message once tick_string wraps it.
 */
#include "frames.hpp"

#include <fmt/format.h>

#include <array>
#include <ctime>
#include <functional>

namespace quorvane::gateway_sim::frames {

namespace {

using tws::MessageWriter;

// These open a message and tell the client how to read the rest, except kAllLast, which is a field
// inside a tick-by-tick message. It shares the value 2 with kTickSize without a clash, because the
// two stand in different places.
constexpr int kErrMsg = 4;
constexpr int kNextValidId = 9;
constexpr int kContractData = 10;
constexpr int kMarketDepth = 12;
constexpr int kMarketDepthL2 = 13;
constexpr int kManagedAccounts = 15;
constexpr int kTickSize = 2;
constexpr int kTickString = 46;
constexpr int kContractDataEnd = 52;
constexpr int kTickByTick = 99;
constexpr int kAllLast = 2;

// The version from which contract details carry a last-trade date, and from which they end with
// a count of ineligibility reasons.
constexpr int kLastTradeDateVersion = 182;
constexpr int kIneligibilityVersion = 186;

}  // namespace

// The only message here without a leading message id: the client reads it before any numbered one,
// so the version comes first.
Bytes hello(int version) {
    const std::time_t now = std::time(nullptr);
    // The time is broken down into a local struct, so sessions that greet at the same moment share
    // no static buffer.
    std::tm local{};
    ::localtime_r(&now, &local);
    std::array<char, 64> stamp{};
    std::strftime(stamp.data(), stamp.size(), "%Y%m%d %H:%M:%S %Z", &local);
    return MessageWriter().integer(version).text(stamp.data()).frame();
}

Bytes error(std::int64_t id, int code, std::string_view text) {
    // version 2, the request, the code, the text, and (from 166) the order-reject JSON, empty
    return MessageWriter()
        .integer(kErrMsg)
        .integer(2)
        .integer(id)
        .integer(code)
        .text(text)
        .empty()
        .frame();
}

Bytes managed_accounts(std::string_view accounts) {
    return MessageWriter().integer(kManagedAccounts).integer(1).text(accounts).frame();
}

Bytes next_valid_id(std::int64_t id) {
    return MessageWriter().integer(kNextValidId).integer(1).integer(id).frame();
}

Company company_of(const std::string& symbol) {
    // Built once, on the first call, and only read after that. The match is exact and
    // case-sensitive, so "aapl" gets a made-up company.
    static const std::array<std::pair<const char*, Company>, 4> kKnown{{
        {"AAPL", {265598, "APPLE INC", "Technology", "Computers"}},
        {"MSFT", {272093, "MICROSOFT CORP", "Technology", "Software"}},
        {"SPY", {756733, "SPDR S&P 500 ETF TRUST", "Funds", "Equity Fund"}},
        {"ABAT", {512876941, "AMERICAN BATTERY TECHNOLOGY", "Industrial", "Environmental Control"}},
    }};
    for (const auto& [name, company] : kKnown) {
        if (symbol == name) return company;
    }
    // A stable id and a name of its own, so that two symbols are never mistaken for each other.
    const auto id =
        static_cast<std::int64_t>(std::hash<std::string>{}(symbol) % 900'000'000) + 100'000'000;
    // The remainder plus the offset puts the id between 100000000 and 999999999. An empty symbol,
    // as read from a broken request, takes this path too.
    return Company{id, symbol + " SYNTHETIC HOLDINGS INC", "Technology", "Computers"};
}

// Two fields depend on the version. At 181 neither is written, at 184 the empty date alone, and at
// 186 both the date and the closing zero count. The date sits near the front, so writing it for an
// older client would shift every later field by one.
Bytes contract_data(int version, std::int64_t req_id, const std::string& symbol) {
    const Company c = company_of(symbol);
    MessageWriter w;
    w.integer(kContractData).integer(req_id).text(symbol).text("STK").empty();
    if (version >= kLastTradeDateVersion) w.empty();  // last trade date
    w.integer(0).empty().text("SMART").text("USD").text(symbol).text("NMS").text("NMS");
    w.integer(c.con_id).number(0.01).empty().text("ACTIVETIM,AD,LMT,MKT").text("SMART,NASDAQ,ARCA");
    w.integer(1).integer(0).text(c.long_name).text("NASDAQ").empty();
    w.text(c.industry).text(c.category).text(c.category).text("US/Eastern");
    w.empty().empty().empty().empty().integer(0).integer(1).empty().empty().text("26").empty();
    w.text("COMMON").text("0.0001").text("0.0001").text("100");
    if (version >= kIneligibilityVersion) w.integer(0);
    return w.frame();
}

Bytes contract_data_end(std::int64_t req_id) {
    return MessageWriter().integer(kContractDataEnd).integer(1).integer(req_id).frame();
}

// Both forms share operation, side, price and size. The market-maker form adds the maker before
// them and the flag after them, so a plain row cannot show which maker quotes it.
Bytes depth(bool plain, std::int64_t req_id, const DepthChange& d) {
    MessageWriter w;
    if (plain) {
        w.integer(kMarketDepth).integer(1).integer(req_id).integer(d.position);
    } else {
        w.integer(kMarketDepthL2).integer(1).integer(req_id).integer(d.position).text(d.maker);
    }
    w.integer(d.operation).integer(d.side).number(d.price).integer(d.size);
    if (!plain) w.flag(true);  // smart depth
    return w.frame();
}

// The time is in whole seconds here, while the RT Volume text for the same trade takes
// milliseconds.
Bytes last_trade(std::int64_t req_id, std::int64_t epoch_seconds, const TradePrint& t) {
    return MessageWriter()
        .integer(kTickByTick)
        .integer(req_id)
        .integer(kAllLast)
        .integer(epoch_seconds)
        .number(t.price)
        .integer(t.size)
        .integer(0)  // attributes: none
        .text(t.exchange)
        .empty()  // special conditions
        .frame();
}

Bytes tick_size(std::int64_t req_id, int tick_type, double size) {
    return MessageWriter()
        .integer(kTickSize)
        .integer(6)
        .integer(req_id)
        .integer(tick_type)
        .number(size)
        .frame();
}

Bytes tick_string(std::int64_t req_id, int tick_type, std::string_view value) {
    return MessageWriter()
        .integer(kTickString)
        .integer(6)
        .integer(req_id)
        .integer(tick_type)
        .text(value)
        .frame();
}

// Prices and averages are written in the shortest form that reads back as the same double, so
// 187.26 stays "187.26" with no padding.
std::string rt_volume_trade(const TradePrint& t, std::int64_t epoch_ms, double volume,
                            double vwap) {
    return fmt::format("{};{};{};{};{};true", t.price, t.size, epoch_ms, volume, vwap);
}

// The two leading semicolons keep the places of price and size, so the time is still the third
// field.
std::string rt_volume_only(std::int64_t epoch_ms, double volume, double vwap) {
    return fmt::format(";;{};{};{};false", epoch_ms, volume, vwap);
}

}  // namespace quorvane::gateway_sim::frames
