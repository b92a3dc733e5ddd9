/*
 * Builds the request frames sent to the gateway and decodes the payloads that come back. A request
 * builder writes positional fields into a MessageWriter, message id first, and returns the
 * finished frame. For replies, decode() reads the id, read_body() picks the reader for it, and
 * that reader takes the fields strictly in wire order to make one msg::Incoming. decode_hello()
 * handles the payload of server version and time, which has no message id. request_id() then tells
 * the session which route a decoded message belongs to. No state is kept between calls.
 */
#include "quorvane/broker/tws/messages.hpp"

#include <fmt/format.h>

namespace quorvane::tws {

namespace {

// Outgoing message ids.
constexpr int kReqMktData = 1;
constexpr int kCancelMktData = 2;
constexpr int kReqContractData = 9;
constexpr int kReqMktDepth = 10;
constexpr int kCancelMktDepth = 11;
constexpr int kStartApi = 71;
constexpr int kReqTickByTick = 97;
constexpr int kCancelTickByTick = 98;

// The server version from which contract details carry a last-trade date of their own.
constexpr int kLastTradeDateVersion = 182;

// The twelve contract fields every request carries, in their fixed order.
void contract_fields(MessageWriter& w, const Contract& c) {
    // Fields carry no names on the wire, so an unused one still needs its placeholder: leaving it
    // out would shift every field after it.
    w.integer(0)  // conId: unknown, the symbol names it
        .text(c.symbol)
        .text(c.sec_type)
        .empty()     // last trade date or contract month
        .integer(0)  // strike
        .empty()     // right
        .empty()     // multiplier
        .text(c.exchange)
        .empty()  // primary exchange
        .text(c.currency)
        .empty()   // local symbol
        .empty();  // trading class
}

}  // namespace

Bytes start_api(std::int64_t client_id) {
    // frame() returns bytes of its own, so the result outlives the temporary writer.
    return MessageWriter().integer(kStartApi).integer(2).integer(client_id).empty().frame();
}

// The replies, ContractDetails and ContractDetailsEnd, carry req_id back, which is how
// request_id() finds their route.
Bytes req_contract_details(std::int64_t req_id, const Contract& c) {
    MessageWriter w;
    w.integer(kReqContractData).integer(8).integer(req_id);
    contract_fields(w, c);
    // include expired, security id type, security id, issuer id
    w.flag(false).empty().empty().empty();
    return w.frame();
}

Bytes req_mkt_depth(std::int64_t req_id, const Contract& c, int rows, bool smart_depth) {
    MessageWriter w;
    w.integer(kReqMktDepth).integer(5).integer(req_id);
    contract_fields(w, c);
    w.integer(rows).flag(smart_depth).empty();  // options: none
    return w.frame();
}

// Pass the req_id and smart_depth given to req_mkt_depth(): the frame holds nothing else that
// tells which subscription is meant.
Bytes cancel_mkt_depth(std::int64_t req_id, bool smart_depth) {
    return MessageWriter()
        .integer(kCancelMktDepth)
        .integer(1)
        .integer(req_id)
        .flag(smart_depth)
        .frame();
}

Bytes req_tick_by_tick(std::int64_t req_id, const Contract& c) {
    MessageWriter w;
    // Here req_id follows the message id directly, with no number between them as in the depth and
    // market data requests; adding one would shift all the fields after it.
    w.integer(kReqTickByTick).integer(req_id);
    contract_fields(w, c);
    w.text("AllLast").integer(0).flag(false);  // number of ticks: none from history; sizes kept
    return w.frame();
}

Bytes cancel_tick_by_tick(std::int64_t req_id) {
    return MessageWriter().integer(kCancelTickByTick).integer(req_id).frame();
}

Bytes req_mkt_data(std::int64_t req_id, const Contract& c, std::string_view generic_ticks) {
    MessageWriter w;
    w.integer(kReqMktData).integer(11).integer(req_id);
    contract_fields(w, c);
    // delta neutral, generic ticks, snapshot, regulatory snapshot, options
    w.flag(false).text(generic_ticks).flag(false).flag(false).empty();
    return w.frame();
}

Bytes cancel_mkt_data(std::int64_t req_id) {
    return MessageWriter().integer(kCancelMktData).integer(2).integer(req_id).frame();
}

// ---- replies --------------------------------------------------------------------------------

namespace {

// Each reader takes the fields after the message id; a failed field ends it with the error.
#define TRY_FIELD(var, expr)              \
    auto var##_r = (expr);                \
    if (!var##_r) return var##_r.error(); \
    auto var = std::move(*var##_r)

Result<msg::Incoming> read_error(FieldReader& r) {
    // The value is not used, but it has to be read: without this the next read would take it for
    // the request id.
    TRY_FIELD(ver, r.integer());
    (void)ver;
    TRY_FIELD(id, r.integer());
    TRY_FIELD(code, r.integer());
    TRY_FIELD(text, r.text());
    // Fields "2", "-1", "2104", "ok" give id -1 and code 2104. The negative id is kept, and
    // request_id() later treats it as belonging to no request.
    return msg::Incoming(msg::ErrorMessage{id, static_cast<int>(code), std::move(text)});
}

Result<msg::Incoming> read_contract_data(FieldReader& r, int server_version) {
    // This reply starts with the request id; unlike read_error(), there is no leading version to
    // discard.
    TRY_FIELD(req_id, r.integer());
    // symbol, sec type, last trade date or month, [last trade date,] strike, right, exchange,
    // currency, local symbol, market name, trading class, con id, min tick, multiplier, order
    // types, valid exchanges, price magnifier, under con id
    const std::size_t before_name = server_version >= kLastTradeDateVersion ? 18 : 17;
    // The count must match the server version exactly. Version 181 has 17 fields before the name
    // and 182 has 18; skipping 17 at 182 would put under con id into long_name without an error,
    // since text() accepts any content.
    if (auto s = r.skip(before_name); !s) return s.error();
    TRY_FIELD(long_name, r.text());
    if (auto s = r.skip(2); !s) return s.error();  // primary exchange, contract month
    TRY_FIELD(industry, r.text());
    TRY_FIELD(category, r.text());
    return msg::Incoming(msg::ContractDetails{req_id, std::move(long_name), std::move(industry),
                                              std::move(category)});
}

// Reads both depth messages, which differ only in the market maker field; the plain one leaves
// row.market_maker at its default.
Result<msg::Incoming> read_depth(FieldReader& r, bool with_maker) {
    TRY_FIELD(ver, r.integer());
    (void)ver;
    msg::DepthRow row;
    TRY_FIELD(req_id, r.integer());
    TRY_FIELD(position, r.integer());
    row.req_id = req_id;
    row.position = position;
    // The maker sits between position and operation, so it must be read exactly when the message
    // has it. Otherwise its text would be parsed as the operation.
    if (with_maker) {
        TRY_FIELD(maker, r.text());
        row.market_maker = std::move(maker);
    }
    TRY_FIELD(operation, r.integer());
    TRY_FIELD(side, r.integer());
    TRY_FIELD(price, r.number());
    // Becomes NaN, not 0, when the gateway marks the size as unset; see decimal().
    TRY_FIELD(size, r.decimal());
    // Operation and side go on as received: no range is checked here, so consumers must cope with
    // values they don't know.
    row.operation = operation;
    row.side = side;
    row.price = price;
    row.size = size;
    return msg::Incoming(std::move(row));
}

Result<msg::Incoming> read_tick_by_tick(FieldReader& r) {
    TRY_FIELD(req_id, r.integer());
    TRY_FIELD(tick_type, r.integer());
    TRY_FIELD(time, r.integer());
    // Tick types 1 and 2 are read as trades. For another type, such as 3, the rest of the fields
    // stay unread and the result is Skipped, holding the message id rather than the request id; it
    // is not an error.
    if (tick_type != 1 && tick_type != 2) return msg::Incoming(msg::Skipped{msg::kTickByTick});
    TRY_FIELD(price, r.number());
    TRY_FIELD(size, r.decimal());
    // Read only to get past it to the exchange.
    TRY_FIELD(mask, r.integer());
    (void)mask;
    TRY_FIELD(exchange, r.text());
    return msg::Incoming(msg::Trade{req_id, time, price, size, std::move(exchange)});
}

Result<msg::Incoming> read_tick_size(FieldReader& r) {
    TRY_FIELD(ver, r.integer());
    (void)ver;
    TRY_FIELD(req_id, r.integer());
    TRY_FIELD(tick_type, r.integer());
    TRY_FIELD(size, r.decimal());
    return msg::Incoming(msg::TickSize{req_id, static_cast<int>(tick_type), size});
}

Result<msg::Incoming> read_tick_string(FieldReader& r) {
    TRY_FIELD(ver, r.integer());
    (void)ver;
    TRY_FIELD(req_id, r.integer());
    TRY_FIELD(tick_type, r.integer());
    // Kept as text and not parsed here; the consumer has to interpret it according to tick_type.
    TRY_FIELD(value, r.text());
    return msg::Incoming(msg::TickString{req_id, static_cast<int>(tick_type), std::move(value)});
}

Result<msg::Incoming> read_body(FieldReader& r, std::int64_t id, int server_version) {
    switch (id) {
        case msg::kErrMsg:
            return read_error(r);
        // The braces are required: TRY_FIELD declares variables, and a jump to a later case label
        // may not cross their initialisation.
        case msg::kNextValidId: {
            TRY_FIELD(ver, r.integer());
            (void)ver;
            TRY_FIELD(order_id, r.integer());
            return msg::Incoming(msg::NextValidId{order_id});
        }
        case msg::kManagedAccounts: {
            TRY_FIELD(ver, r.integer());
            (void)ver;
            TRY_FIELD(accounts, r.text());
            return msg::Incoming(msg::ManagedAccounts{std::move(accounts)});
        }
        case msg::kContractData:
            return read_contract_data(r, server_version);
        case msg::kContractDataEnd: {
            TRY_FIELD(ver, r.integer());
            (void)ver;
            TRY_FIELD(req_id, r.integer());
            return msg::Incoming(msg::ContractDetailsEnd{req_id});
        }
        case msg::kMarketDepth:
            return read_depth(r, false);
        case msg::kMarketDepthL2:
            return read_depth(r, true);
        case msg::kTickByTick:
            return read_tick_by_tick(r);
        case msg::kTickSize:
            return read_tick_size(r);
        case msg::kTickString:
            return read_tick_string(r);
        default:
            // An id with no reader is not a failure. The body stays unread and the id is handed
            // on, so the session's read loop logs no warning for it.
            return msg::Incoming(msg::Skipped{id});
    }
}

#undef TRY_FIELD

}  // namespace

// Must be used on the handshake reply only: decode() would take the server version for a message
// id.
Result<msg::ServerHello> decode_hello(std::span<const std::uint8_t> payload) {
    FieldReader r(payload);
    auto version = r.integer();
    if (!version) return with_context("server version: ", version.error());
    auto time = r.text();
    if (!time) return with_context("server version: ", time.error());
    return msg::ServerHello{static_cast<int>(*version), std::move(*time)};
}

// A failure costs just this message. The frame's length already marked where it ends, so the
// caller can go on with the next frame.
Result<msg::Incoming> decode(std::span<const std::uint8_t> payload, int server_version) {
    FieldReader r(payload);
    auto id = r.integer();
    if (!id) return with_context("message id: ", id.error());
    auto m = read_body(r, *id, server_version);
    // The body is read with the same reader as the id, so field numbers in errors count the id as
    // field 1. In an error reply, a bad request id comes after id and version and is reported as
    // field 3.
    if (!m) return with_context(fmt::format("message {}: ", *id), m.error());
    // Fields a message has beyond those read are the gateway's newer additions: skipped.
    return m;
}

std::optional<std::int64_t> request_id(const msg::Incoming& m) {
    return std::visit(
        [](const auto& v) -> std::optional<std::int64_t> {
            using T = std::decay_t<decltype(v)>;
            // An error names its request in id, not req_id, so it needs a branch of its own. A
            // negative id means no request: -1 gives nullopt, 7 gives 7.
            if constexpr (std::is_same_v<T, msg::ErrorMessage>) {
                if (v.id >= 0) return v.id;
                return std::nullopt;
            } else if constexpr (requires { v.req_id; }) {
                // Chosen by the presence of a req_id member, so a new reply type that has one is
                // routed without a change here. Types without it, such as NextValidId, give
                // nullopt.
                return v.req_id;
            } else {
                return std::nullopt;
            }
        },
        m);
}

}  // namespace quorvane::tws
