/*
 * Pins down how decode_envelope turns MessagePack bytes into an L2Envelope, and which error text
 * comes back when it refuses them. The cases write their input with MsgpackWriter, often through
 * small builders that hold a valid message steady while one part changes, then compare the decoded
 * value or look for a fragment of the error. Map counts are written by hand before the entries, so
 * adding or removing a key means changing the count too. The last tests cover the JSON control
 * messages and the sorting of text frames from a relay.
 */
#include "quorvane/core/envelope.hpp"
#include "quorvane/core/control.hpp"
#include "quorvane/core/records.hpp"
#include "quorvane/devkit/envelope_encoder.hpp"
#include "quorvane/devkit/msgpack_writer.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace quorvane {
namespace {

using devkit::MsgpackWriter;
using Bytes = std::vector<std::uint8_t>;

// A depth envelope with each part overridable, so a case changes exactly one thing.
struct DepthParts {
    // These members are callbacks rather than values so that a case can write a different
    // MessagePack type, such as nil or a float, where the default writes an integer.
    std::function<void(MsgpackWriter&)> seq = [](MsgpackWriter& w) { w.uint(1042); };
    std::function<void(MsgpackWriter&)> type = [](MsgpackWriter& w) { w.str("depth"); };
    std::function<void(MsgpackWriter&)> position = [](MsgpackWriter& w) { w.uint(3); };
    std::function<void(MsgpackWriter&)> price = [](MsgpackWriter& w) { w.f64(187.25); };
    std::function<void(MsgpackWriter&)> size = [](MsgpackWriter& w) { w.uint(300); };
    std::function<void(MsgpackWriter&)> exchange = [](MsgpackWriter& w) { w.str("ARCA"); };
    // Leaving a key out differs from writing nil for it, so absence needs flags of its own: a
    // missing exchange decodes, while a nil one is an error.
    bool with_exchange = true;
    bool with_seq = true;
};

Bytes depth(const DepthParts& p) {
    MsgpackWriter w;
    // Seven keys are always written: type, symbol, position, operation, side, price and size. With
    // both optional ones the count is 9; it must match the entries below, or the decoder would
    // read past the map or stop short of its end.
    w.map(7 + (p.with_exchange ? 1 : 0) + (p.with_seq ? 1 : 0));
    // seq and type lead the map here, so the cases built on this function exercise the one-pass
    // route; the tag-last order has its own test further down.
    if (p.with_seq) {
        w.str("seq");
        p.seq(w);
    }
    w.str("type");
    p.type(w);
    w.str("symbol").str("AAPL");
    w.str("position");
    p.position(w);
    w.str("operation").uint(1).str("side").str("bid");
    w.str("price");
    p.price(w);
    w.str("size");
    p.size(w);
    if (p.with_exchange) {
        w.str("exchange");
        p.exchange(w);
    }
    return w.take();
}

Result<L2Envelope> decode(const Bytes& b) {
    return decode_envelope(b);
}

TEST(DecodeEnvelope, WorkedDepthExample) {
    auto r = decode(depth({}));
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->seq, 1042u);
    // std::get throws if another alternative was decoded, so this line also checks that the tag
    // chose Depth.
    const auto& d = std::get<msg::Depth>(r->message);
    EXPECT_EQ(d, (msg::Depth{"AAPL", 3, 1, "bid", 187.25, 300, "ARCA"}));
}

// Runs one changed field per row against an otherwise valid depth message. Integer fields refuse
// floats even when the value is whole, whereas price accepts integers and f32. Limits are probed
// at the edge: position takes 2147483647 and refuses 2147483648, and size refuses
// 9223372036854775808, one past the i64 maximum. The tag may be an index, but only in some integer
// widths: u8 and u64 pass, u16 does not.
TEST(DecodeEnvelope, DepthFieldRules) {
    using W = MsgpackWriter;
    struct Case {
        const char* name;
        DepthParts parts;
        bool ok;
        // Searched for as a substring, so a row can pin just the telling part of the message; it
        // is not looked at when ok is true.
        const char* error_fragment;
    };
    // Each call starts from fresh defaults and returns a copy, so a change made for one row can't
    // leak into the next.
    auto with = [](auto&& mutate) {
        DepthParts p;
        mutate(p);
        return p;
    };
    const Case cases[] = {
        {"exchange absent is empty", with([](DepthParts& p) { p.with_exchange = false; }), true,
         ""},
        {"exchange nil fails", with([](DepthParts& p) { p.exchange = [](W& w) { w.nil(); }; }),
         false, "exchange: invalid type: unit value"},
        {"exchange as utf8 bin",
         with([](DepthParts& p) { p.exchange = [](W& w) { w.bin("ARCA"); }; }), true, ""},
        {"exchange as bad utf8 bin fails",
         with([](DepthParts& p) { p.exchange = [](W& w) { w.bin("\xff\xfe"); }; }), false,
         "invalid UTF-8"},
        {"position max", with([](DepthParts& p) { p.position = [](W& w) { w.uint(2147483647); }; }),
         true, ""},
        {"position overflow",
         with([](DepthParts& p) { p.position = [](W& w) { w.uint(2147483648ULL); }; }), false,
         "position: invalid value: integer `2147483648`, expected i32"},
        {"position -1", with([](DepthParts& p) { p.position = [](W& w) { w.sint(-1); }; }), true,
         ""},
        {"position float fails", with([](DepthParts& p) { p.position = [](W& w) { w.f64(1.0); }; }),
         false, "position: invalid type: floating point"},
        {"price integer widens", with([](DepthParts& p) { p.price = [](W& w) { w.uint(187); }; }),
         true, ""},
        {"price f32 widens", with([](DepthParts& p) { p.price = [](W& w) { w.f32(0.5f); }; }), true,
         ""},
        {"price string fails", with([](DepthParts& p) { p.price = [](W& w) { w.str("1"); }; }),
         false, "price: invalid type: string \"1\", expected f64"},
        {"size float fails", with([](DepthParts& p) { p.size = [](W& w) { w.f64(3.0); }; }), false,
         "size: invalid type: floating point"},
        {"size above i64 fails",
         with([](DepthParts& p) { p.size = [](W& w) { w.u64(9223372036854775808ULL); }; }), false,
         "size: invalid value"},
        {"seq 0", with([](DepthParts& p) { p.seq = [](W& w) { w.uint(0); }; }), true, ""},
        {"seq u64 max", with([](DepthParts& p) { p.seq = [](W& w) { w.u64(~0ULL); }; }), true, ""},
        {"seq -1 invalid value", with([](DepthParts& p) { p.seq = [](W& w) { w.sint(-1); }; }),
         false, "seq: invalid value: integer `-1`, expected u64"},
        {"seq 1.0 invalid type", with([](DepthParts& p) { p.seq = [](W& w) { w.f64(1.0); }; }),
         false, "seq: invalid type: floating point"},
        {"seq nil invalid type", with([](DepthParts& p) { p.seq = [](W& w) { w.nil(); }; }), false,
         "seq: invalid type: unit value"},
        {"seq missing", with([](DepthParts& p) { p.with_seq = false; }), false,
         "missing field `seq`"},
        {"tag Depth unknown", with([](DepthParts& p) { p.type = [](W& w) { w.str("Depth"); }; }),
         false, "unknown variant `Depth`, expected one of `depth`, `trade`"},
        {"tag index 7", with([](DepthParts& p) { p.type = [](W& w) { w.uint(7); }; }), false,
         "invalid value: integer `7`, expected variant index 0 <= i < 7"},
        {"tag index 0 as u8", with([](DepthParts& p) { p.type = [](W& w) { w.u8(0); }; }), true,
         ""},
        {"tag index 0 as u64", with([](DepthParts& p) { p.type = [](W& w) { w.u64(0); }; }), true,
         ""},
        {"tag index as u16 fails", with([](DepthParts& p) { p.type = [](W& w) { w.u16(0); }; }),
         false, "type: invalid type: integer `0`"},
        {"tag nil fails", with([](DepthParts& p) { p.type = [](W& w) { w.nil(); }; }), false,
         "type: invalid type: unit value"},
    };
    for (const auto& c : cases) {
        auto r = decode(depth(c.parts));
        // EXPECT rather than ASSERT keeps the loop going, so one run reports all failing rows,
        // each under its name.
        EXPECT_EQ(r.ok(), c.ok) << c.name << ": " << (r ? "" : r.error().text);
        // Both conditions are needed: a row that decoded when it should have failed has no error
        // to read, and the check above has already reported it.
        if (!c.ok && !r.ok()) {
            EXPECT_NE(r.error().text.find(c.error_fragment), std::string::npos)
                << c.name << ": " << r.error().text;
            // Error texts have to stay on a single line.
            EXPECT_EQ(r.error().text.find('\n'), std::string::npos) << c.name;
        }
    }
}

// The table above only checks that such input is accepted; this one checks what it turns into. An
// absent exchange becomes an empty string, the integer 187 becomes 187.0, and -1 stays negative.
TEST(DecodeEnvelope, ConvertedValues) {
    DepthParts p;
    p.with_exchange = false;
    p.price = [](MsgpackWriter& w) { w.uint(187); };
    p.position = [](MsgpackWriter& w) { w.sint(-1); };
    auto r = decode(depth(p));
    ASSERT_TRUE(r);
    const auto& d = std::get<msg::Depth>(r->message);
    EXPECT_EQ(d.exchange, "");
    EXPECT_EQ(d.price, 187.0);
    EXPECT_EQ(d.position, -1);
}

TEST(DecodeEnvelope, TopLevelShape) {
    MsgpackWriter arr;
    arr.array(2).uint(1).str("depth");
    auto r = decode(arr.take());
    ASSERT_FALSE(r);
    // Compared in full, unlike most error checks here, so any rewording of this message fails the
    // test.
    EXPECT_EQ(r.error().text, "invalid type: sequence, expected struct L2Envelope");

    MsgpackWriter scalar;
    scalar.uint(5);
    EXPECT_FALSE(decode(scalar.take()));
    EXPECT_FALSE(decode(Bytes{}));

    // Bytes after the map are ignored.
    Bytes trailing = depth({});
    // 0xc1 is the one byte MessagePack never assigns, so the decode could not succeed if the
    // decoder tried to parse what follows the map.
    trailing.push_back(0xc1);
    EXPECT_TRUE(decode(trailing));

    // An array used as a key is refused outright.
    MsgpackWriter key;
    key.map(1).array(0).uint(1);
    auto k = decode(key.take());
    ASSERT_FALSE(k);
    EXPECT_NE(k.error().text.find("invalid type: sequence"), std::string::npos);
}

// Keys must match exactly; a key that differs only in case counts as unknown and is skipped, so
// the error names the proper field as missing. The table also covers duplicates, unknown keys, and
// keys given as integers or binary.
TEST(DecodeEnvelope, KeysAreExactAndCaseSensitive) {
    struct Case {
        const char* name;
        std::function<void(MsgpackWriter&)> build;
        const char* error;  // nullptr: decodes, to the depth status "m" about "A" with seq 1
    };
    const Case cases[] = {
        {"Seq capital",
         [](MsgpackWriter& w) {
             // message is absent here as well, yet the expected error is about seq, so a missing
             // seq has to be reported ahead of a missing message field.
             w.map(3).str("Seq").uint(1).str("type").str("depth_status").str("symbol").str("A");
         },
         "missing field `seq`"},
        {"Type capital",
         [](MsgpackWriter& w) { w.map(2).str("seq").uint(1).str("Type").str("depth_status"); },
         "missing field `type`"},
        {"Symbol capital",
         [](MsgpackWriter& w) {
             w.map(4).str("seq").uint(1).str("type").str("depth_status").str("Symbol").str("A");
             w.str("message").str("m");
         },
         "missing field `symbol`"},
        {"duplicate seq",
         [](MsgpackWriter& w) {
             // The luld fields are left out on purpose to the test's outcome: the repeated seq
             // must be reported, not the missing limits.
             w.map(3).str("seq").uint(1).str("seq").uint(2).str("type").str("luld");
         },
         "duplicate field `seq`"},
        {"duplicate type",
         [](MsgpackWriter& w) {
             w.map(3).str("seq").uint(1).str("type").str("luld").str("type").str("luld");
         },
         "duplicate field `type`"},
        {"duplicate field",
         [](MsgpackWriter& w) {
             w.map(5).str("seq").uint(1).str("type").str("depth_status").str("symbol").str("A");
             // Repeating a key is an error even though the first value was valid; neither the
             // first nor the last one wins.
             w.str("symbol").str("B").str("message").str("m");
         },
         "duplicate field `symbol`"},
        {"extra keys ignored with any value",
         [](MsgpackWriter& w) {
             w.map(6).str("seq").uint(1).str("type").str("depth_status").str("symbol").str("A");
             // The unknown value is nested, a map holding an array, so the decoder must skip it
             // whole. Skipping only its header would leave x and the array to be read as further
             // keys.
             w.str("message").str("m").str("extra").map(1).str("x").array(2).nil().f64(1);
             // 0xff is not valid UTF-8, so this also shows that ignored binary values are not
             // checked as text.
             w.str("more").bin("\xff");
         },
         nullptr},
        {"integer field keys by index",
         [](MsgpackWriter& w) {
             // The tag 5 selects depth_status, counting from depth at 0. Inside the message, key 0
             // stands for symbol and key 1 for message, while seq and type keep their names.
             w.map(4).str("seq").uint(1).str("type").uint(5).uint(0).str("A").u8(1).str("m");
         },
         nullptr},
        {"integer key past last field is unknown",
         [](MsgpackWriter& w) {
             w.map(5).str("seq").uint(1).str("type").uint(5).uint(0).str("A").u64(1).str("m");
             // depth_status has just the fields 0 and 1, so index 9 is treated like an unknown
             // name and its value skipped.
             w.uint(9).str("ignored");
         },
         nullptr},
        {"uint16 key fails",
         [](MsgpackWriter& w) {
             // Same key value as in the accepted cases, but written as u16; the encoded width
             // alone makes it fail, as it does for the tag.
             w.map(4).str("seq").uint(1).str("type").uint(5).u16(0).str("A").str("message").str(
                 "m");
         },
         "invalid type: integer `0`, expected field identifier"},
        {"nil key fails",
         [](MsgpackWriter& w) { w.map(3).str("seq").uint(1).str("type").uint(5).nil().str("A"); },
         "invalid type: unit value, expected field identifier"},
        {"negative key fails",
         [](MsgpackWriter& w) {
             w.map(3).str("seq").uint(1).str("type").uint(5).sint(-1).str("A");
         },
         "invalid type: integer `-1`"},
        {"binary keys match as text",
         [](MsgpackWriter& w) {
             // The tag value is binary too, so both keys and variant names are matched by their
             // bytes whichever of the two types carries them.
             w.map(4).bin("seq").uint(1).bin("type").bin("depth_status").bin("symbol").str("A");
             w.bin("message").str("m");
         },
         nullptr},
        {"seq missing even with a valid message",
         [](MsgpackWriter& w) {
             w.map(3)
                 .str("type")
                 .str("depth_status")
                 .str("symbol")
                 .str("A")
                 .str("message")
                 .str("m");
         },
         "missing field `seq`"},
        {"truncated value",
         [](MsgpackWriter& w) { w.map(2).str("seq").uint(1).str("type").raw(0xa5).raw('d'); },
         "unexpected end of input"},
    };
    for (const auto& c : cases) {
        MsgpackWriter w;
        c.build(w);
        auto r = decode(w.take());
        if (c.error == nullptr) {
            ASSERT_TRUE(r) << c.name << ": " << r.error().text;
            // Rows that decode share this one expected value, so a new accepting row must also
            // write seq 1, symbol A and message m.
            EXPECT_EQ(*r, (L2Envelope{1, msg::DepthStatus{"A", "m"}})) << c.name;
        } else {
            ASSERT_FALSE(r) << c.name;
            EXPECT_NE(r.error().text.find(c.error), std::string::npos)
                << c.name << ": " << r.error().text;
        }
    }
}

// Relays put "seq" and "type" first, which one pass over the map handles; everything else takes
// the path that collects the fields first and decodes them once the tag is known.
TEST(DecodeEnvelope, FieldsInAnyOrderWithTheTagLast) {
    MsgpackWriter w;
    w.map(9).str("price").f64(187.25).str("exchange").str("ARCA").str("side").str("ask");
    w.str("size").uint(300).str("symbol").str("AAPL").str("operation").uint(2);
    w.str("seq").uint(77).str("position").sint(-4).str("type").str("depth");
    auto r = decode(w.take());
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(*r, (L2Envelope{77, msg::Depth{"AAPL", -4, 2, "ask", 187.25, 300, "ARCA"}}));

    // The same path reports errors with their usual texts.
    MsgpackWriter bad;
    // Two things are wrong: message holds an integer and seq is absent. The missing seq must be
    // the one reported, so the check for it can't wait until the collected fields are decoded.
    bad.map(3).str("message").uint(5).str("symbol").str("A").str("type").str("depth_status");
    auto failed = decode(bad.take());
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().text.find("missing field `seq`"), std::string::npos)
        << failed.error().text;
}

// Index 1 is trade, the second name in the variant order that starts with depth. The map has no
// exchange, which comes out as an empty string, and the integer price 187 widens to 187.0.
TEST(DecodeEnvelope, TagGivenAsIntegerSelectsByIndex) {
    MsgpackWriter w;
    w.map(6).str("seq").uint(9).str("type").uint(1).str("symbol").str("AAPL").str("time").str(
        "09:30:00");
    w.str("price").uint(187).str("size").uint(5);
    auto r = decode(w.take());
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(std::get<msg::Trade>(r->message), (msg::Trade{"AAPL", "09:30:00", 187.0, 5, ""}));
}

TEST(DecodeEnvelope, TradeRules) {
    auto trade = [](std::function<void(MsgpackWriter&)> time,
                    std::function<void(MsgpackWriter&)> size) {
        MsgpackWriter w;
        w.map(6).str("seq").uint(1).str("type").str("trade").str("symbol").str("A").str("time");
        time(w);
        w.str("price").f64(1.5).str("size");
        size(w);
        return w.take();
    };
    auto num_time =
        decode(trade([](MsgpackWriter& w) { w.uint(930); }, [](MsgpackWriter& w) { w.uint(1); }));
    ASSERT_FALSE(num_time);
    EXPECT_NE(num_time.error().text.find("time: invalid type: integer `930`"), std::string::npos);
    auto float_size =
        decode(trade([](MsgpackWriter& w) { w.str("t"); }, [](MsgpackWriter& w) { w.f64(1); }));
    ASSERT_FALSE(float_size);
    EXPECT_NE(float_size.error().text.find("size"), std::string::npos);
}

// Writes an unfinished message: the map promises five entries and ends at the header of bids. The
// caller must add exactly bid_rows rows and then the asks entry, or the counts no longer fit the
// bytes.
MsgpackWriter snapshot_head(std::uint32_t bid_rows) {
    MsgpackWriter w;
    w.map(5).str("seq").uint(2).str("type").str("snapshot").str("symbol").str("AAPL").str("bids");
    w.array(bid_rows);
    return w;
}

// A row may be an array in field order, a map with named keys, or a map with integer keys, and the
// forms can be mixed in one list. The exchange, the fifth field, may be left out in any of them.
TEST(DecodeEnvelope, SnapshotRowForms) {
    MsgpackWriter w = snapshot_head(3);
    w.array(5).uint(0).str("bid").f64(10.0).uint(100).str("NSDQ");
    w.array(4).uint(1).str("ask").f64(10.5).uint(200);  // side field wins over the list
    w.map(5)
        .str("position")
        .uint(2)
        .str("side")
        .str("bid")
        .str("price")
        .f64(9.5)
        .str("size")
        .uint(5);
    // Fifth entry of the row's map, an unknown key; rows skip these just as the envelope does.
    w.str("extra").array(1).nil();
    // Keys 0 to 3 stand for position, side, price and size, so this row reads as position 7, side
    // ask, price 11.0, size 1.
    w.str("asks").array(1).map(4).uint(0).uint(7).uint(1).str("ask").uint(2).f64(11).uint(3).uint(
        1);
    auto r = decode(w.take());
    ASSERT_TRUE(r) << r.error().text;
    const auto& s = std::get<msg::Snapshot>(r->message);
    ASSERT_EQ(s.bids.size(), 3u);
    EXPECT_EQ(s.bids[0], (SnapshotEntry{0, "bid", 10.0, 100, "NSDQ"}));
    EXPECT_EQ(s.bids[1], (SnapshotEntry{1, "ask", 10.5, 200, ""}));
    EXPECT_EQ(s.bids[2], (SnapshotEntry{2, "bid", 9.5, 5, ""}));
    ASSERT_EQ(s.asks.size(), 1u);
    EXPECT_EQ(s.asks[0], (SnapshotEntry{7, "ask", 11.0, 1, ""}));
}

// An array row needs four or five elements; three and six are refused, with the text naming five
// in both cases. The other rows check that a scalar is refused, that a map row must have size, and
// that elements are type-checked under their field name.
TEST(DecodeEnvelope, SnapshotRowErrors) {
    struct Case {
        const char* name;
        std::function<void(MsgpackWriter&)> row;
        const char* error;
    };
    const Case cases[] = {
        {"3 elements", [](MsgpackWriter& w) { w.array(3).uint(0).str("bid").f64(1); },
         "invalid length 3, expected struct SnapshotEntry with 5 elements"},
        {"6 elements",
         [](MsgpackWriter& w) { w.array(6).uint(0).str("bid").f64(1).uint(1).str("X").str("Y"); },
         "invalid length 6, expected struct SnapshotEntry with 5 elements"},
        {"scalar row", [](MsgpackWriter& w) { w.uint(3); }, "expected struct SnapshotEntry"},
        {"map row missing size",
         [](MsgpackWriter& w) {
             w.map(3).str("position").uint(0).str("side").str("bid").str("price").f64(1);
         },
         "missing field `size`"},
        {"bad element type",
         [](MsgpackWriter& w) { w.array(4).str("0").str("bid").f64(1).uint(1); },
         "position: invalid type"},
    };
    for (const auto& c : cases) {
        MsgpackWriter w = snapshot_head(1);
        c.row(w);
        // Completes the map, so the bad row is the only thing that can make the decode fail.
        w.str("asks").array(0);
        auto r = decode(w.take());
        ASSERT_FALSE(r) << c.name;
        EXPECT_NE(r.error().text.find(c.error), std::string::npos)
            << c.name << ": " << r.error().text;
    }
    // An empty map where the list of asks belongs is refused, so no rows is not enough to make it
    // pass as an empty list.
    MsgpackWriter not_list = snapshot_head(0);
    not_list.str("asks").map(0);
    EXPECT_FALSE(decode(not_list.take()));
}

// The indicator is optional: both a missing key and an explicit nil give an empty optional. That
// differs from the exchange of a depth message, where nil is an error.
TEST(DecodeEnvelope, LuldIndicatorForms) {
    auto luld = [](std::function<void(MsgpackWriter&)> indicator) {
        MsgpackWriter w;
        // An empty std::function, made from nullptr below, means the key is left out; calling it
        // would throw, so the count and the write both depend on this flag.
        const bool present = static_cast<bool>(indicator);
        w.map(present ? 6 : 5).str("seq").uint(1).str("type").str("luld").str("symbol").str("A");
        w.str("limit_up").f64(110.5).str("limit_down").uint(90);
        if (present) {
            w.str("indicator");
            indicator(w);
        }
        return decode(w.take());
    };
    auto absent = luld(nullptr);
    auto nil = luld([](MsgpackWriter& w) { w.nil(); });
    auto text = luld([](MsgpackWriter& w) { w.str("A"); });
    ASSERT_TRUE(absent);
    ASSERT_TRUE(nil);
    ASSERT_TRUE(text);
    EXPECT_FALSE(std::get<msg::Luld>(absent->message).indicator);
    EXPECT_FALSE(std::get<msg::Luld>(nil->message).indicator);
    EXPECT_EQ(std::get<msg::Luld>(text->message).indicator, "A");
}

// Every alternative survives the encoder the simulator uses.
TEST(DecodeEnvelope, RoundTripsEveryAlternative) {
    // A new alternative in L2Message isn't picked up by itself; it needs an entry here to be
    // covered. The empty exchange in the ask row and the nullopt indicator check that blank values
    // come back unchanged.
    const std::vector<L2Message> messages = {
        msg::Depth{"AAPL", 3, 2, "ask", 187.25, 300, "ARCA"},
        msg::Trade{"AAPL", "09:30:01", 187.3, 100, "NSDQ"},
        msg::RtVolume{"AAPL", 1.5e6, 187.1},
        msg::ContractInfo{"AAPL", "Apple Inc", "Technology", "Computers"},
        msg::Snapshot{"AAPL", {{0, "bid", 1.0, 2, "X"}}, {{0, "ask", 1.1, 3, ""}}},
        msg::DepthStatus{"AAPL", "halted"},
        msg::Luld{"AAPL", 200.0, 170.0, std::nullopt},
    };
    std::uint64_t seq = 1;
    for (const auto& m : messages) {
        // seq rises with each message, so a decoder that returned a fixed number would fail from
        // the second one on.
        L2Envelope env{seq++, m};
        auto r = decode_envelope(devkit::encode_envelope(env));
        ASSERT_TRUE(r) << message_tag(m) << ": " << r.error().text;
        EXPECT_EQ(*r, env) << message_tag(m);
    }
}

// Compares the bytes themselves, not parsed JSON, so key order and the lack of spaces count:
// action comes first, then the given fields. Quotes, backslashes and newlines in values must come
// out escaped, which keeps the result on one line.
TEST(ControlJson, ExactBytes) {
    EXPECT_EQ(control_json("subscribe", {{"symbol", "AAPL"}}),
              R"({"action":"subscribe","symbol":"AAPL"})");
    // The JSON text is 38 characters long; the added 1 gives 39.
    EXPECT_EQ(control_json("subscribe", {{"symbol", "AAPL"}}).size() + 1, 39u);
    EXPECT_EQ(control_json("auth", {{"api_key", ""}}).size() + 1, 31u);
    EXPECT_EQ(control_json("pong"), R"({"action":"pong"})");
    EXPECT_EQ(control_json("subscribe", {{"symbol", "A\"B\\C\n"}}),
              R"({"action":"subscribe","symbol":"A\"B\\C\n"})");
}

// Only the exact values Ping and Status of the type key are recognised; other casings, a number,
// an array or a different key give Other. Text that doesn't parse is NotJson, including a bare
// Ping without quotes. Extra keys beside type don't change the outcome.
TEST(RelayTextKind, Classification) {
    struct Case {
        const char* text;
        RelayTextKind kind;
    };
    const Case cases[] = {
        {R"({"type":"Ping"})", RelayTextKind::KeepAlive},
        {R"({"type":"Ping","ts":1})", RelayTextKind::KeepAlive},
        {R"({"type":"ping"})", RelayTextKind::Other},
        {R"({"type":"PING"})", RelayTextKind::Other},
        {R"({"type":"Status","msg":"x"})", RelayTextKind::Status},
        {R"({"type":"status"})", RelayTextKind::Other},
        {R"({"type":5})", RelayTextKind::Other},
        {R"([1,2])", RelayTextKind::Other},
        {R"({"kind":"Ping"})", RelayTextKind::Other},
        {"Ping", RelayTextKind::NotJson},
        {"", RelayTextKind::NotJson},
    };
    for (const auto& c : cases) EXPECT_EQ(relay_text_kind(c.text), c.kind) << c.text;
}

}  // namespace
}  // namespace quorvane
