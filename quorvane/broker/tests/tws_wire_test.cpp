// The gateway protocol's bytes: requests against recorded frames, replies read from the fields
// the gateway sends, and what malformed input gives.
#include "quorvane/broker/tws/messages.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace quorvane::tws {
namespace {

// Reads hex text into bytes. Everything that is not a hex digit is dropped first, so the spaces
// and bars in the expected frames only group bytes for the reader. The remaining digits are taken
// in pairs, and an odd one at the end is ignored.
Bytes hex(std::string_view text) {
    Bytes out;
    std::string digits;
    for (char c : text) {
        // The cast matters: isxdigit is undefined for a negative char.
        if (std::isxdigit(static_cast<unsigned char>(c))) digits += c;
    }
    for (std::size_t i = 0; i + 1 < digits.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
    return out;
}

// A payload as the gateway writes it: every field followed by a NUL.
Bytes fields(std::initializer_list<std::string_view> values) {
    Bytes out;
    for (auto v : values) {
        // An empty value adds nothing here, so it becomes a lone NUL on the wire and still counts
        // as a field.
        out.insert(out.end(), v.begin(), v.end());
        out.push_back(0);
    }
    return out;
}

// Decodes a payload that should hold a T. A wrong kind or a decode error is recorded as a test
// failure and a default T is returned, since ASSERT macros cannot be used in a function that
// returns a value.
template <class T>
T decoded(const Bytes& payload, int version = kMaxServerVersion) {
    auto m = decode(payload, version);
    EXPECT_TRUE(m) << m.error().text;
    if (!m) return T{};
    EXPECT_TRUE(std::holds_alternative<T>(*m)) << "message of another kind: index " << m->index();
    return std::holds_alternative<T>(*m) ? std::get<T>(*m) : T{};
}

// Gives "decoded" when there was no error, so a payload that is wrongly accepted shows up as a
// readable mismatch.
std::string error_of(const Bytes& payload) {
    auto m = decode(payload, kMaxServerVersion);
    return m ? std::string("decoded") : m.error().text;
}

TEST(TwsRequests, MatchTheRecordedFrames) {
    const Contract aapl{"AAPL"};
    struct Case {
        const char* name;
        Bytes got;
        const char* want;
    };
    // After the greeting, each frame opens with a four-byte length, high byte first, that does not
    // count itself. The start-api frame announces 8 and has 8 bytes after it; the depth request
    // announces 2d, which is 45.
    const Case cases[] = {
        {"handshake", handshake_bytes(), "41 50 49 00 | 00 00 00 09 | 76 31 30 30 2e 2e 31 38 37"},
        {"start api, client 1", start_api(1), "00 00 00 08 | 37 31 00 32 00 31 00 00"},
        {"market depth, 10 rows, smart", req_mkt_depth(1001, aapl, 10, true),
         "00 00 00 2d"
         "31 30 00  35 00  31 30 30 31 00  30 00  41 41 50 4c 00  53 54 4b 00  00"
         "30 00  00  00  53 4d 41 52 54 00  00  55 53 44 00  00  00"
         "31 30 00  31 00  00"},
        {"cancel market depth", cancel_mkt_depth(1001, true),
         "00 00 00 0c | 31 31 00 31 00 31 30 30 31 00 31 00"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, hex(c.want)) << c.name;
}

// The other requests, field by field (no recorded bytes exist for them).
TEST(TwsRequests, FieldsOfTheOtherRequests) {
    const Contract aapl{"AAPL"};
    // The twelve fields that one contract takes up in each of the three requests below. Empty ones
    // must stay, because the position alone gives a field its meaning.
    const std::initializer_list<std::string_view> c12 = {"0", "AAPL",  "STK", "",    "0", "",
                                                         "",  "SMART", "",    "USD", "",  ""};
    // Builds the expected frame: the request's own leading fields, the shared contract, then the
    // trailing fields, behind a length.
    auto with_prefix = [&](std::initializer_list<std::string_view> head,
                           std::initializer_list<std::string_view> tail) {
        Bytes payload = fields(head);
        const Bytes contract = fields(c12);
        payload.insert(payload.end(), contract.begin(), contract.end());
        const Bytes rest = fields(tail);
        payload.insert(payload.end(), rest.begin(), rest.end());
        Bytes frame(4 + payload.size());
        // Only the lowest length byte is set, so this holds for payloads of up to 255 bytes.
        frame[3] = static_cast<std::uint8_t>(payload.size());
        std::copy(payload.begin(), payload.end(), frame.begin() + 4);
        return frame;
    };
    EXPECT_EQ(req_contract_details(7, aapl), with_prefix({"9", "8", "7"}, {"0", "", "", ""}));
    EXPECT_EQ(req_tick_by_tick(8, aapl), with_prefix({"97", "8"}, {"AllLast", "0", "0"}));
    EXPECT_EQ(req_mkt_data(9, aapl, "233"),
              with_prefix({"1", "11", "9"}, {"0", "233", "0", "0", ""}));
    // This cancel has just the message id and the request id, 5 bytes in all. The market data
    // cancel carries one more field between them.
    EXPECT_EQ(cancel_tick_by_tick(8), (Bytes{0, 0, 0, 5, '9', '8', 0, '8', 0}));
    EXPECT_EQ(cancel_mkt_data(9), (Bytes{0, 0, 0, 6, '2', 0, '2', 0, '9', 0}));
}

TEST(TwsReplies, HandshakeAndSessionStart) {
    const Bytes hello =
        hex("31 38 37 00 32 30 32 35 30 34 32 35 20 31 35 3a 32 33 3a 35 34 20 45 53 54 00");
    auto h = decode_hello(hello);
    ASSERT_TRUE(h) << h.error().text;
    EXPECT_EQ(h->version, 187);
    EXPECT_EQ(h->connection_time, "20250425 15:23:54 EST");

    EXPECT_EQ(
        decoded<msg::ManagedAccounts>(hex("31 35 00 31 00 44 55 31 32 33 34 35 36 37 00")).accounts,
        "DU1234567");
    EXPECT_EQ(decoded<msg::NextValidId>(hex("39 00 31 00 31 00")).order_id, 1);
    const auto notice = decoded<msg::ErrorMessage>(
        fields({"4", "2", "-1", "2104", "Market data farm connection is OK:usfarm", ""}));
    EXPECT_EQ(notice.id, -1);
    EXPECT_EQ(notice.code, 2104);
    EXPECT_EQ(notice.text, "Market data farm connection is OK:usfarm");
    // A notice with id -1 belongs to no request, so there is no id by which to hand it to a
    // subscription.
    EXPECT_EQ(request_id(msg::Incoming(notice)), std::nullopt);
}

TEST(TwsReplies, DepthRowsPlainAndByMarketMaker) {
    // Messages 13 and 12 decode to the same type. In 13 the market maker sits between the position
    // and the operation.
    const auto l2 = decoded<msg::DepthRow>(
        fields({"13", "1", "1001", "0", "IEX", "0", "1", "169.5", "200", "1"}));
    EXPECT_EQ(l2.req_id, 1001);
    EXPECT_EQ(l2.position, 0);
    EXPECT_EQ(l2.market_maker, "IEX");
    EXPECT_EQ(l2.operation, 0);
    EXPECT_EQ(l2.side, 1);
    EXPECT_EQ(l2.price, 169.5);
    EXPECT_EQ(l2.size, 200);
    EXPECT_EQ(request_id(msg::Incoming(l2)), 1001);

    // Message 12 has no market maker field, so the operation follows the position directly. The
    // size stays fractional at this level: 0.5 is kept, and only the conversion to shares cuts it.
    const auto plain =
        decoded<msg::DepthRow>(fields({"12", "1", "1002", "3", "2", "0", "10.25", "0.5"}));
    EXPECT_EQ(plain.market_maker, std::nullopt);
    EXPECT_EQ(plain.position, 3);
    EXPECT_EQ(plain.operation, 2);
    EXPECT_EQ(plain.side, 0);
    EXPECT_EQ(plain.size, 0.5);
}

TEST(TwsReplies, TradesAndTicks) {
    // The third field is the kind of tick: 2 is read as a trade here, while the 3 below is
    // skipped.
    const auto t = decoded<msg::Trade>(
        fields({"99", "7", "2", "1700000000", "187.25", "100", "0", "NYSE", ""}));
    EXPECT_EQ(t.req_id, 7);
    EXPECT_EQ(t.time, 1700000000);
    EXPECT_EQ(t.price, 187.25);
    EXPECT_EQ(t.size, 100);
    EXPECT_EQ(t.exchange, "NYSE");
    // Bid/ask and midpoint ticks of the same stream are not trades.
    EXPECT_EQ(decoded<msg::Skipped>(fields({"99", "7", "3", "1700000000", "1", "2", "3", "4", "0"}))
                  .message_id,
              99);
    const auto volume = decoded<msg::TickSize>(fields({"2", "6", "9", "8", "1234567"}));
    EXPECT_EQ(volume.tick_type, 8);
    EXPECT_EQ(volume.size, 1234567);
    const auto rt = decoded<msg::TickString>(
        fields({"46", "6", "9", "48", "701.28;1;1348075471534;67854;701.46918464;true"}));
    EXPECT_EQ(rt.tick_type, 48);
    EXPECT_EQ(rt.value, "701.28;1;1348075471534;67854;701.46918464;true");
    // Messages the client has no use for, and ids it does not know, decode as Skipped with their
    // id instead of failing, so they do not count as malformed input.
    EXPECT_EQ(decoded<msg::Skipped>(fields({"81", "9", "0.01", "9c0001", "3"})).message_id, 81);
    EXPECT_EQ(decoded<msg::Skipped>(fields({"12345", "x"})).message_id, 12345);
}

// The company line's fields sit after eighteen others at 182 and later, seventeen before.
TEST(TwsReplies, ContractDetailsAtBothLayouts) {
    const std::initializer_list<std::string_view> head = {"10", "5", "AAPL", "STK", ""};
    // "APPLE INC" is the fifteenth entry here. With the three head fields that follow the message
    // id and request id, 3 + 14 = 17 fields come before it, and the extra empty one makes 18.
    const std::initializer_list<std::string_view> tail = {
        "0",         "",       "SMART", "USD",        "AAPL",         "NMS",       "NMS",
        "265598",    "0.01",   "",      "LMT,MKT",    "SMART,NASDAQ", "1",         "0",
        "APPLE INC", "NASDAQ", "",      "Technology", "Computers",    "Computers", "US/Eastern"};
    // Builds the reply with or without the extra field. The choice must agree with the version
    // passed to the decoder, or every later field is read one place off.
    auto build = [&](bool with_last_trade_date) {
        Bytes p = fields(head);
        if (with_last_trade_date) {
            const Bytes d = fields({""});
            p.insert(p.end(), d.begin(), d.end());
        }
        const Bytes t = fields(tail);
        p.insert(p.end(), t.begin(), t.end());
        return p;
    };
    // 181 and 182 stand on either side of the layout change; 176 is the oldest version the
    // handshake accepts.
    for (const int version : {176, 181, 182, 187}) {
        const auto d = decoded<msg::ContractDetails>(build(version >= 182), version);
        EXPECT_EQ(d.req_id, 5) << version;
        EXPECT_EQ(d.long_name, "APPLE INC") << version;
        EXPECT_EQ(d.industry, "Technology") << version;
        EXPECT_EQ(d.category, "Computers") << version;
    }
    EXPECT_EQ(decoded<msg::ContractDetailsEnd>(fields({"52", "1", "5"})).req_id, 5);
}

TEST(TwsFields, DecimalsUnsetValuesAndEscapes) {
    struct Case {
        const char* field;
        double want;  // NaN: unset
    };
    const double unset = std::numeric_limits<double>::quiet_NaN();
    // An empty field and the largest or smallest values of the usual number types stand for
    // "unset" and are read as NaN. They are not errors: the read itself must succeed.
    const Case cases[] = {{"100", 100},
                          {"0.0001", 0.0001},
                          {"", unset},
                          {"2147483647", unset},
                          {"9223372036854775807", unset},
                          {"-9223372036854775808", unset},
                          {"1.7976931348623157E308", unset},
                          {"1.5E3", 1500}};
    for (const auto& c : cases) {
        const Bytes payload = fields({c.field});
        FieldReader r(payload);
        auto v = r.decimal();
        ASSERT_TRUE(v) << c.field;
        // NaN never equals itself, so the unset cases need a check of their own.
        if (std::isnan(c.want)) {
            EXPECT_TRUE(std::isnan(*v)) << c.field;
        } else {
            EXPECT_EQ(*v, c.want) << c.field;
        }
    }
    struct Text {
        const char* escaped;
        const char* want;
    };
    // The doubled backslashes put a literal escape in the input. A pair joins into one character:
    // (3d << 10) + 200 + 10000 in hex is 1f600, four bytes in UTF-8. Half a pair becomes the
    // replacement character, while an escape that is too short, or a backslash before anything but
    // an escape, stays as written.
    const Text texts[] = {
        {"Soci\\u00e9t\\u00e9 G\\u00e9n\\u00e9rale", "Société Générale"},
        {"\\u20ac 5", "€ 5"},
        {"\\ud83d\\ude00", "\xF0\x9F\x98\x80"},  // a surrogate pair
        {"lone \\ud83d half", "lone \xEF\xBF\xBD half"},
        {"short \\u12", "short \\u12"},
        {"C:\\path", "C:\\path"},
    };
    for (const auto& t : texts) EXPECT_EQ(unescape(t.escaped), t.want) << t.escaped;
}

TEST(TwsFrames, PiecesLimitsAndMalformedMessages) {
    // Two frames fed one byte at a time come out whole, in order.
    const Bytes stream = [] {
        Bytes s = start_api(1);
        const Bytes more = cancel_mkt_data(9);
        s.insert(s.end(), more.begin(), more.end());
        return s;
    }();
    FrameReader frames;
    std::vector<Bytes> got;
    for (auto b : stream) {
        frames.feed(std::span<const std::uint8_t>(&b, 1));
        // One feed may complete a frame or not, so frames are taken until an empty result says
        // more bytes are needed. A malformed frame is an error instead, never an empty result.
        for (;;) {
            auto f = frames.next();
            ASSERT_TRUE(f) << f.error().text;
            if (!*f) break;
            got.push_back(std::move(**f));
        }
    }
    ASSERT_EQ(got.size(), 2u);
    // What comes out is the payload alone, without its length.
    EXPECT_EQ(got[0], fields({"71", "2", "1", ""}));
    EXPECT_EQ(got[1], fields({"2", "2", "9"}));
    EXPECT_EQ(frames.buffered(), 0u);

    // A length beyond the limit is refused before any body is awaited.
    FrameReader huge;
    // Only the four length bytes are fed. They announce 2^24 = 16777216 bytes, and the refusal
    // must come from them alone.
    const Bytes announce = hex("01 00 00 00");
    huge.feed(announce);
    auto refused = huge.next();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text, "frame of 16777216 bytes is too large");

    struct Bad {
        Bytes payload;
        const char* error;
    };
    // Errors name the message and the field, counted from 1 with the message id as field 1, so
    // "abc" in the first case is field 3. The second payload stops without a closing NUL, so its
    // last field counts as cut short although digits are there. If the id itself cannot be read,
    // the text says "message id" instead of a number.
    const Bad bad[] = {
        {fields({"9", "1", "abc"}), "message 9: field 3: not an integer 'abc'"},
        {hex("31 32 00 31 00 31 30 30 31"), "message 12: field 3: message ends early"},
        {fields({"13", "1", "1", "0", "IEX", "0", "1", "x1", "200", "1"}),
         "message 13: field 8: not a number 'x1'"},
        {fields({"2", "6", "9", "8", "12 shares"}),
         "message 2: field 5: not a decimal '12 shares'"},
        {fields({"twelve"}), "message id: field 1: not an integer 'twelve'"},
        {Bytes{}, "message id: field 1: message ends early"},
    };
    for (const auto& b : bad) EXPECT_EQ(error_of(b.payload), b.error);
}

}  // namespace
}  // namespace quorvane::tws
