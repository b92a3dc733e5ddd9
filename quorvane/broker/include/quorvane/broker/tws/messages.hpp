#pragma once
// The messages the viewer exchanges with the broker gateway, at server version 176 to 187: the
// requests it sends, as frames, and the replies it reads, as values. Everything else the gateway
// sends is recognised only as far as needed to skip it.
#include "quorvane/broker/tws/wire.hpp"

#include <cstdint>
#include <string>
#include <variant>

namespace quorvane::tws {

// A stock on the smart router, as every request names it.
struct Contract {
    std::string symbol;
    std::string sec_type = "STK";
    std::string exchange = "SMART";
    std::string currency = "USD";
};

// ---- requests (frames ready for the socket) ---------------------------------------------

Bytes start_api(std::int64_t client_id);
Bytes req_contract_details(std::int64_t req_id, const Contract& c);
Bytes req_mkt_depth(std::int64_t req_id, const Contract& c, int rows, bool smart_depth);
Bytes cancel_mkt_depth(std::int64_t req_id, bool smart_depth);
// Every trade ("AllLast"), from now on (no history), sizes included.
Bytes req_tick_by_tick(std::int64_t req_id, const Contract& c);
Bytes cancel_tick_by_tick(std::int64_t req_id);
// Streaming market data with the given generic ticks ("233": RT Volume); never a snapshot.
Bytes req_mkt_data(std::int64_t req_id, const Contract& c, std::string_view generic_ticks);
Bytes cancel_mkt_data(std::int64_t req_id);

// ---- replies --------------------------------------------------------------------------------

namespace msg {

// Incoming message ids.
inline constexpr int kTickPrice = 1;
inline constexpr int kTickSize = 2;
inline constexpr int kErrMsg = 4;
inline constexpr int kNextValidId = 9;
inline constexpr int kContractData = 10;
inline constexpr int kMarketDepth = 12;
inline constexpr int kMarketDepthL2 = 13;
inline constexpr int kManagedAccounts = 15;
inline constexpr int kTickString = 46;
inline constexpr int kContractDataEnd = 52;
inline constexpr int kTickByTick = 99;

// The server's answer to the handshake.
struct ServerHello {
    int version = 0;
    std::string connection_time;
};

// An error or notice; `id` is the request it belongs to, or -1.
struct ErrorMessage {
    std::int64_t id = -1;
    int code = 0;
    std::string text;
};
struct NextValidId {
    std::int64_t order_id = 0;
};
struct ManagedAccounts {
    std::string accounts;
};
// One contract-details entry: only what the company line needs.
struct ContractDetails {
    std::int64_t req_id = 0;
    std::string long_name;
    std::string industry;
    std::string category;
};
struct ContractDetailsEnd {
    std::int64_t req_id = 0;
};
// A depth row change; a market-maker row names its maker (with smart depth: the exchange).
// Numbers as the gateway wrote them: whether they fit the book is the converter's to judge, never
// a cast's to wrap.
struct DepthRow {
    std::int64_t req_id = 0;
    std::int64_t position = 0;
    std::optional<std::string> market_maker;
    std::int64_t operation = 0;  // 0 insert, 1 update, 2 delete
    std::int64_t side = 0;       // 0 ask, 1 bid
    double price = 0;
    double size = 0;  // NaN when unset
};
// A trade from the tick-by-tick stream ("Last" or "AllLast").
struct Trade {
    std::int64_t req_id = 0;
    std::int64_t time = 0;  // seconds since the epoch, UTC
    double price = 0;
    double size = 0;
    std::string exchange;
};
struct TickSize {
    std::int64_t req_id = 0;
    int tick_type = 0;
    double size = 0;
};
struct TickString {
    std::int64_t req_id = 0;
    int tick_type = 0;
    std::string value;
};
// Anything the viewer does not use, known or not.
struct Skipped {
    std::int64_t message_id = 0;
};

using Incoming = std::variant<ErrorMessage, NextValidId, ManagedAccounts, ContractDetails,
                              ContractDetailsEnd, DepthRow, Trade, TickSize, TickString, Skipped>;

}  // namespace msg

// The handshake's answer: two fields, the version first.
Result<msg::ServerHello> decode_hello(std::span<const std::uint8_t> payload);
// One frame's payload, read as the given server version lays it out. The error text names the
// message id and the field that failed.
Result<msg::Incoming> decode(std::span<const std::uint8_t> payload, int server_version);

// The request an incoming message belongs to, when it belongs to one.
std::optional<std::int64_t> request_id(const msg::Incoming& m);

}  // namespace quorvane::tws
