/*
 * Turns the MessagePack bytes of one envelope into a sequence number and one of seven message
 * types, or into a one-line error that says where decoding failed. A single-pass decode is tried
 * first; if it gives up, its partial result is discarded and a two-pass decode starts again from
 * the same bytes. Both paths pick the message type from the tag and fill it through the same field
 * tables, which hold each field's wire name, target member and whether it may be absent. The order
 * of those tables, of the tag list and of the decoder arrays is part of the wire format, because
 * keys and tags may also be sent as integers.
 */
#include "quorvane/core/envelope.hpp"

#include "msgpack_reader.hpp"

#include <fmt/format.h>

#include <array>
#include <limits>

namespace quorvane {
namespace {

using mp::Item;
using mp::Kind;

// The cut is made on the input, before escaping, so the result can be longer than 40 characters: a
// line feed, one byte of input, becomes the four characters \x0a.
std::string shown_text(std::string_view text) {
    constexpr std::size_t kMax = 40;
    std::string shown;
    for (unsigned char c : text.substr(0, kMax)) {
        if (c == '"' || c == '\\' || c == '`') {
            shown += '\\';
            shown += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7f) {
            shown += fmt::format("\\x{:02x}", c);
        } else {
            shown += static_cast<char>(c);
        }
    }
    if (text.size() > kMax) shown += "...";
    return shown;
}

// What a value looked like, for error texts. Strings are shown escaped and shortened so that
// an error stays on one line whatever the relay sent.
std::string describe(const Item& v) {
    switch (v.kind) {
        case Kind::Nil:
            return "unit value";
        case Kind::Bool:
            return fmt::format("boolean `{}`", v.b);
        case Kind::UInt:
            return fmt::format("integer `{}`", v.u);
        case Kind::Int:
            return fmt::format("integer `{}`", v.i);
        case Kind::Float32:
        case Kind::Float64:
            return fmt::format("floating point `{}`", v.f);
        case Kind::Str:
            return fmt::format("string \"{}\"", shown_text(v.bytes()));
        case Kind::Bin:
            return "byte array";
        case Kind::Array:
            return "sequence";
        case Kind::Map:
            return "map";
        case Kind::Ext:
            return "extension";
    }
    return "value";
}

std::string invalid_type(const Item& v, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", describe(v), expected);
}
std::string invalid_value(const Item& v, std::string_view expected) {
    return fmt::format("invalid value: {}, expected {}", describe(v), expected);
}
std::string at(std::string_view where, const std::string& err) {
    return fmt::format("{}: {}", where, err);
}

// Integer keys and variant indexes count only in these encodings.
bool is_index_width(const Item& v) {
    // In MessagePack terms these are positive fixint, uint 8 and uint 64. The same number sent as
    // uint 16 or uint 32 is refused, so key 3 written as 0xcd 0x00 0x03 ends in an invalid type
    // error instead of naming field 3.
    return v.kind == Kind::UInt && (v.format <= 0x7f || v.format == 0xcc || v.format == 0xcf);
}

// ---- value conversions --------------------------------------------------------------------

bool to_f64(const Item& v, double& out, std::string& err) {
    // Integers are accepted for floating-point fields, so a price sent as 10 reads as 10.0. Beyond
    // 2^53 the conversion may round.
    switch (v.kind) {
        case Kind::Float64:
        case Kind::Float32:
            out = v.f;
            return true;
        case Kind::UInt:
            out = static_cast<double>(v.u);
            return true;
        case Kind::Int:
            out = static_cast<double>(v.i);
            return true;
        default:
            err = invalid_type(v, "f64");
            return false;
    }
}

// `name` is the type as error texts show it ("i64", "i32"). `out` is written only on success.
template <class I>
bool to_int(const Item& v, I& out, std::string& err, std::string_view name) {
    if (v.kind == Kind::UInt) {
        // The comparison is made in 64-bit unsigned form before the cast, so a large value is
        // refused rather than wrapped to a negative one: 2147483648 for an i32 field is an invalid
        // value.
        if (v.u > static_cast<std::uint64_t>(std::numeric_limits<I>::max())) {
            err = invalid_value(v, name);
            return false;
        }
        out = static_cast<I>(v.u);
        return true;
    }
    if (v.kind == Kind::Int) {
        if (v.i < std::numeric_limits<I>::min() || v.i > std::numeric_limits<I>::max()) {
            err = invalid_value(v, name);
            return false;
        }
        out = static_cast<I>(v.i);
        return true;
    }
    // Floating-point values end here even when they are whole: a size of 100.0 is an invalid type,
    // not 100.
    err = invalid_type(v, name);
    return false;
}

bool to_string(const Item& v, std::string& out, std::string& err) {
    if (!v.is_text()) {
        err = invalid_type(v, "a string");
        return false;
    }
    if (!mp::valid_utf8(v.bytes())) {
        // The text names only the kind of value and leaves out its bytes, which would otherwise
        // put invalid UTF-8 into the error itself.
        err = fmt::format("invalid value: {}, expected a string",
                          v.kind == Kind::Bin ? "byte array" : "string");
        err += " (invalid UTF-8)";
        return false;
    }
    out.assign(v.bytes());
    return true;
}

// ---- struct decoding from field tables ----------------------------------------------------

template <class M>
using Member = std::variant<std::string M::*, std::optional<std::string> M::*, double M::*,
                            std::int64_t M::*, std::int32_t M::*, std::vector<SnapshotEntry> M::*>;

// One row of a decoding table: the name on the wire, the member it fills, and whether the entry
// may be missing. A field with `has_default` that is absent keeps the value its struct was
// constructed with.
template <class M>
struct Field {
    std::string_view name;
    Member<M> member;
    bool has_default;
};

// Declared without a definition, so decoding a type that has no table fails to compile.
template <class M>
struct Shape;

// The order here is the order of elements when a row is sent as an array, as well as the numbering
// for integer keys. The optional field has to stay last, because a shorter array can only leave
// out its tail.
template <>
struct Shape<SnapshotEntry> {
    static constexpr std::string_view name = "struct SnapshotEntry";
    static constexpr std::array<Field<SnapshotEntry>, 5> fields{{
        {"position", &SnapshotEntry::position, false},
        {"side", &SnapshotEntry::side, false},
        {"price", &SnapshotEntry::price, false},
        {"size", &SnapshotEntry::size, false},
        {"exchange", &SnapshotEntry::exchange, true},
    }};
};

// An integer key is a position in this table, so key 2 means "operation" and key 4 means "price".
// Inserting or reordering entries changes what such keys mean.
template <>
struct Shape<msg::Depth> {
    static constexpr std::array<Field<msg::Depth>, 7> fields{{
        {"symbol", &msg::Depth::symbol, false},
        {"position", &msg::Depth::position, false},
        {"operation", &msg::Depth::operation, false},
        {"side", &msg::Depth::side, false},
        {"price", &msg::Depth::price, false},
        {"size", &msg::Depth::size, false},
        {"exchange", &msg::Depth::exchange, true},
    }};
};

template <>
struct Shape<msg::Trade> {
    static constexpr std::array<Field<msg::Trade>, 5> fields{{
        {"symbol", &msg::Trade::symbol, false},
        {"time", &msg::Trade::time, false},
        {"price", &msg::Trade::price, false},
        {"size", &msg::Trade::size, false},
        {"exchange", &msg::Trade::exchange, true},
    }};
};

template <>
struct Shape<msg::RtVolume> {
    static constexpr std::array<Field<msg::RtVolume>, 3> fields{{
        {"symbol", &msg::RtVolume::symbol, false},
        {"total_volume", &msg::RtVolume::total_volume, false},
        {"vwap", &msg::RtVolume::vwap, false},
    }};
};

template <>
struct Shape<msg::ContractInfo> {
    static constexpr std::array<Field<msg::ContractInfo>, 4> fields{{
        {"symbol", &msg::ContractInfo::symbol, false},
        {"long_name", &msg::ContractInfo::long_name, false},
        {"industry", &msg::ContractInfo::industry, false},
        {"category", &msg::ContractInfo::category, false},
    }};
};

// "bids" and "asks" are the members that hold nested rows; decode_member passes them on to
// decode_rows with the same reader.
template <>
struct Shape<msg::Snapshot> {
    static constexpr std::array<Field<msg::Snapshot>, 3> fields{{
        {"symbol", &msg::Snapshot::symbol, false},
        {"bids", &msg::Snapshot::bids, false},
        {"asks", &msg::Snapshot::asks, false},
    }};
};

template <>
struct Shape<msg::DepthStatus> {
    static constexpr std::array<Field<msg::DepthStatus>, 2> fields{{
        {"symbol", &msg::DepthStatus::symbol, false},
        {"message", &msg::DepthStatus::message, false},
    }};
};

template <>
struct Shape<msg::Luld> {
    static constexpr std::array<Field<msg::Luld>, 4> fields{{
        {"symbol", &msg::Luld::symbol, false},
        {"limit_up", &msg::Luld::limit_up, false},
        {"limit_down", &msg::Luld::limit_down, false},
        {"indicator", &msg::Luld::indicator, true},
    }};
};

// Declared ahead because the calls form a loop: decode_member, decode_rows, decode_row,
// decode_member. It goes no deeper than one level of rows, since SnapshotEntry's table has no
// member that is itself a list of rows.
bool decode_rows(mp::Reader& r, const Item& v, std::vector<SnapshotEntry>& out, std::string& err);

// `v` has already been read from `r`. For a scalar or string that is the whole value; for an array
// it is only the head, and the elements are still to be read from `r`.
template <class M>
bool decode_member(mp::Reader& r, const Item& v, M& out, const Member<M>& member,
                   std::string& err) {
    return std::visit(
        [&](auto ptr) -> bool {
            auto& field = out.*ptr;
            using T = std::remove_reference_t<decltype(field)>;
            if constexpr (std::is_same_v<T, std::string>) {
                return to_string(v, field, err);
            } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
                // Nil is accepted for optional strings only; for a plain string it is an invalid
                // type ("unit value").
                if (v.kind == Kind::Nil) {
                    field.reset();
                    return true;
                }
                return to_string(v, field.emplace(), err);
            } else if constexpr (std::is_same_v<T, double>) {
                return to_f64(v, field, err);
            } else if constexpr (std::is_same_v<T, std::int64_t>) {
                return to_int(v, field, err, "i64");
            } else if constexpr (std::is_same_v<T, std::int32_t>) {
                return to_int(v, field, err, "i32");
            } else {
                // The remaining alternative of Member is the list of rows. A new member type needs
                // its own branch above, or it lands here and does not compile.
                return decode_rows(r, v, field, err);
            }
        },
        member);
}

// Outcome of matching a key against a field table.
enum class KeyMatch { Field, Unknown, Skip, Invalid };

// `index` is set only when the result is Field, and `err` only when it is Invalid.
template <class M>
KeyMatch match_key(const Item& key, bool envelope_level, std::size_t& index, std::string& err) {
    constexpr auto& fields = Shape<M>::fields;
    if (key.is_text()) {
        const std::string_view text = key.bytes();
        // At the envelope level these two names belong to the envelope, so they are passed over
        // before the table is searched. Inside a row they are ordinary unknown names.
        if (envelope_level && (text == "seq" || text == "type")) return KeyMatch::Skip;
        for (std::size_t k = 0; k < fields.size(); ++k) {
            if (fields[k].name == text) {
                index = k;
                return KeyMatch::Field;
            }
        }
        return KeyMatch::Unknown;
    }
    if (is_index_width(key)) {
        // A number past the table is treated like an unknown name, so its value is skipped: key 7
        // in a depth message, whose table ends at 6, is ignored.
        if (key.u >= fields.size()) return KeyMatch::Unknown;
        index = static_cast<std::size_t>(key.u);
        return KeyMatch::Field;
    }
    err = invalid_type(key, "field identifier");
    return KeyMatch::Invalid;
}

// Collects the fields of one struct from map entries, in whatever order they come.
template <class M>
struct FieldSink {
    M& out;
    // Bit k stands for field k of the table, which limits a table to 32 fields; the longest here
    // has 7.
    std::uint32_t seen = 0;

    // One entry whose key has just been read; its value follows in the reader.
    bool entry(mp::Reader& r, const Item& key, bool envelope_level, std::string& err) {
        constexpr auto& fields = Shape<M>::fields;
        std::size_t index = 0;
        switch (match_key<M>(key, envelope_level, index, err)) {
            case KeyMatch::Invalid:
                return false;
            case KeyMatch::Skip:
            case KeyMatch::Unknown:
                // The value has to be consumed even though it is not wanted, or the next read
                // would take it for a key.
                return r.skip_value(err);
            case KeyMatch::Field:
                break;
        }
        const auto& field = fields[index];
        // Duplicates are found by table position, not by spelling, so "price" and integer key 4 in
        // one depth message count as the same field twice.
        if (seen & (1u << index)) {
            err = fmt::format("duplicate field `{}`", field.name);
            return false;
        }
        seen |= 1u << index;
        Item v;
        if (!r.next(v, err)) return false;
        if (!decode_member(r, v, out, field.member, err)) {
            // Each level puts its own place in front, so a bad row reads like "snapshot: bids:
            // [3]: price: invalid type: ...".
            err = at(field.name, err);
            return false;
        }
        return true;
    }

    // Missing fields are reported in table order; fields with defaults keep them.
    bool finish(std::string& err) const {
        constexpr auto& fields = Shape<M>::fields;
        for (std::size_t k = 0; k < fields.size(); ++k) {
            if (!(seen & (1u << k)) && !fields[k].has_default) {
                err = fmt::format("missing field `{}`", fields[k].name);
                return false;
            }
        }
        return true;
    }
};

// Decodes `entries` map entries at the reader's position into `out`. At the envelope level the
// "seq" and "type" entries (already checked) are passed over.
template <class M>
bool decode_map(mp::Reader& r, std::uint64_t entries, bool envelope_level, M& out,
                std::string& err) {
    FieldSink<M> sink{out};
    for (std::uint64_t e = 0; e < entries; ++e) {
        Item key;
        if (!r.next(key, err) || !sink.entry(r, key, envelope_level, err)) return false;
    }
    return sink.finish(err);
}

// A row comes either as a map, with keys in any order, or as an array in table order.
bool decode_row(mp::Reader& r, SnapshotEntry& row, std::string& err) {
    constexpr auto& fields = Shape<SnapshotEntry>::fields;
    Item head;
    if (!r.next(head, err)) return false;
    if (head.kind == Kind::Map) return decode_map(r, head.u, false, row, err);
    if (head.kind != Kind::Array) {
        err = invalid_type(head, Shape<SnapshotEntry>::name);
        return false;
    }
    // At most five elements are read and the length is judged afterwards, so a bad element is
    // reported ahead of a wrong length.
    const std::uint64_t present = std::min<std::uint64_t>(head.u, fields.size());
    for (std::uint64_t k = 0; k < present; ++k) {
        Item v;
        if (!r.next(v, err)) return false;
        if (!decode_member(r, v, row, fields[k].member, err)) {
            err = at(fields[k].name, err);
            return false;
        }
    }
    // Four elements are enough, because only the last field has a default. Three elements are read
    // and then refused with "invalid length 3", and six are refused after the first five.
    if (head.u < fields.size() - 1 || head.u > fields.size()) {
        err =
            fmt::format("invalid length {}, expected struct SnapshotEntry with 5 elements", head.u);
        return false;
    }
    return true;
}

bool decode_rows(mp::Reader& r, const Item& v, std::vector<SnapshotEntry>& out, std::string& err) {
    if (v.kind != Kind::Array) {
        err = invalid_type(v, "a sequence");
        return false;
    }
    // A row takes at least 5 bytes on the wire, so a count can never reserve more rows than the
    // input could hold.
    out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(v.u, r.remaining() / 5)));
    for (std::uint64_t k = 0; k < v.u; ++k) {
        // The row is built in place and stays in the list, partly filled, if decoding fails. `out`
        // is therefore meaningful only when this returns true.
        SnapshotEntry& row = out.emplace_back();
        if (!decode_row(r, row, err)) {
            err = fmt::format("[{}]: {}", k, err);
            return false;
        }
    }
    return true;
}

template <std::size_t I>
bool decode_alternative(mp::Reader& r, std::uint64_t entries, L2Message& out, std::string& err) {
    // A freshly constructed alternative gives the fields with defaults their starting values. `I`
    // is both the position in L2Message and the index that variant_index returns.
    auto& m = out.emplace<I>();
    return decode_map(r, entries, true, m, err);
}

using AltDecoder = bool (*)(mp::Reader&, std::uint64_t, L2Message&, std::string&);
// Indexed by the result of variant_index, so position k here, in L2Message, in L2_MESSAGE_TAGS and
// in kFastFields must all mean the same message.
constexpr std::array<AltDecoder, 7> kAlternatives = {
    &decode_alternative<0>, &decode_alternative<1>, &decode_alternative<2>, &decode_alternative<3>,
    &decode_alternative<4>, &decode_alternative<5>, &decode_alternative<6>};

// Unlike an unknown field, an unknown tag is an error, since without it there is no table to
// decode the fields with.
bool variant_index(const Item& tag, std::size_t& index, std::string& err) {
    if (tag.is_text()) {
        const std::string_view text = tag.bytes();
        for (std::size_t k = 0; k < L2_MESSAGE_TAGS.size(); ++k) {
            if (L2_MESSAGE_TAGS[k] == text) {
                index = k;
                return true;
            }
        }
        // This list of names is written out by hand, so it has to change together with
        // L2_MESSAGE_TAGS.
        err = fmt::format(
            "unknown variant `{}`, expected one of `depth`, `trade`, `rt_volume`, "
            "`contract_info`, `snapshot`, `depth_status`, `luld`",
            shown_text(text));
        return false;
    }
    if (is_index_width(tag)) {
        if (tag.u >= L2_MESSAGE_TAGS.size()) {
            err = invalid_value(tag, "variant index 0 <= i < 7");
            return false;
        }
        index = static_cast<std::size_t>(tag.u);
        return true;
    }
    err = invalid_type(tag, "variant identifier");
    return false;
}

// Signed encodings are accepted as long as the number is not negative. On failure `seq` is left as
// it was, and the caller words the error.
bool seq_value(const Item& v, std::uint64_t& seq) {
    if (v.kind == Kind::UInt) {
        seq = v.u;
        return true;
    }
    if (v.kind == Kind::Int && v.i >= 0) {
        seq = static_cast<std::uint64_t>(v.i);
        return true;
    }
    return false;
}

// The rest of the map once the tag is known, for the one-pass decode. False means "take the
// careful path", never a verdict.
template <std::size_t I>
bool fast_fields(mp::Reader& r, std::uint64_t remaining, bool have_seq, L2Envelope& env) {
    auto& m = env.message.emplace<I>();
    FieldSink<std::variant_alternative_t<I, L2Message>> sink{m};
    // Needed by the calls below, but its text is dropped: after a false result decode_into
    // produces the error that is returned.
    std::string err;
    for (std::uint64_t e = 0; e < remaining; ++e) {
        Item key;
        if (!r.next(key, err)) return false;
        if (key.is_text() && (key.bytes() == "seq" || key.bytes() == "type")) {
            // A second "type" or "seq" is a duplicate, which the two-pass decode reports by name.
            if (key.bytes() == "type" || have_seq) return false;
            Item v;
            if (!r.next(v, err) || !seq_value(v, env.seq)) return false;
            have_seq = true;
            continue;
        }
        if (key.kind == Kind::Array || key.kind == Kind::Map) return false;
        if (!sink.entry(r, key, false, err)) return false;
    }
    // "seq" may also follow the tag, so whether it was present can only be judged once the map has
    // been read.
    return have_seq && sink.finish(err);
}

using FastFields = bool (*)(mp::Reader&, std::uint64_t, bool, L2Envelope&);
constexpr std::array<FastFields, 7> kFastFields = {
    &fast_fields<0>, &fast_fields<1>, &fast_fields<2>, &fast_fields<3>,
    &fast_fields<4>, &fast_fields<5>, &fast_fields<6>};

// Relays put "seq" and "type" ahead of the fields, so one pass over the map usually suffices.
// Anything unusual (a field before the tag, any error) gives up, and the two-pass decode below
// then produces the result with its errors in their defined precedence.
bool decode_fast(std::span<const std::uint8_t> bytes, L2Envelope& env) {
    mp::Reader r(bytes);
    std::string err;
    Item top;
    if (!r.next(top, err) || top.kind != Kind::Map) return false;
    bool have_seq = false;
    for (std::uint64_t e = 0; e < top.u; ++e) {
        Item key, v;
        // An integer key ahead of the tag gives up here, because its meaning depends on the
        // message type, which is not known yet.
        if (!r.next(key, err) || !key.is_text() || !r.next(v, err)) return false;
        if (key.bytes() == "seq" && !have_seq) {
            if (!seq_value(v, env.seq)) return false;
            have_seq = true;
        } else if (key.bytes() == "type") {
            std::size_t index = 0;
            if (!variant_index(v, index, err)) return false;
            // `e` counts the entries before the tag, so what is left is the total less those and
            // the tag itself: with 6 entries and the tag second, 6 - 1 - 1 = 4.
            return kFastFields[index](r, top.u - e - 1, have_seq, env);
        } else {
            return false;
        }
    }
    // Reached when the map ends without a tag, as with an empty map.
    return false;
}

// Returns the error text, or an empty string on success. Problems with the envelope itself outrank
// those of the fields: a message with no "seq" and a badly typed price is reported as "missing
// field `seq`".
std::string decode_into(std::span<const std::uint8_t> bytes, L2Envelope& env) {
    mp::Reader r(bytes);
    std::string err;
    Item top;
    if (!r.next(top, err)) return err;
    if (top.kind != Kind::Map) return invalid_type(top, "struct L2Envelope");

    // Pass 1: the sequence number and where the tag sits; everything else waits for pass 2.
    const std::uint8_t* first_entry = r.position();
    bool have_seq = false;
    const std::uint8_t* tag_at = nullptr;
    int tags = 0;
    for (std::uint64_t e = 0; e < top.u; ++e) {
        Item key;
        if (!r.next(key, err)) return err;
        // Only the head of such a key has been read, so going on would take its first element for
        // the entry's value.
        if (key.kind == Kind::Array || key.kind == Kind::Map) {
            return invalid_type(key, "field identifier");
        }
        const std::string_view text = key.is_text() ? key.bytes() : std::string_view{};
        if (key.is_text() && text == "seq") {
            if (have_seq) return "duplicate field `seq`";
            Item v;
            if (!r.next(v, err)) return err;
            if (!seq_value(v, env.seq)) {
                // A negative number has the right type but a wrong value; text or a float is the
                // wrong type.
                return at("seq",
                          v.kind == Kind::Int ? invalid_value(v, "u64") : invalid_type(v, "u64"));
            }
            have_seq = true;
            continue;
        }
        if (key.is_text() && text == "type") {
            // Repeats are counted instead of refused at once, so that a missing "seq" is reported
            // before a duplicate "type".
            ++tags;
            // The reader now stands just after the key, at the tag's value. The place has to be
            // saved before skip_value moves past it.
            tag_at = r.position();
        }
        if (!r.skip_value(err)) return err;
    }
    if (!have_seq) return "missing field `seq`";
    if (tags == 0) return "missing field `type`";
    if (tags > 1) return "duplicate field `type`";

    r.seek(tag_at);
    Item tag;
    if (!r.next(tag, err)) return err;
    std::size_t index = 0;
    if (!variant_index(tag, index, err)) return at("type", err);

    // Pass 2: the alternative's fields, from the same map.
    r.seek(first_entry);
    // The full entry count is passed, because this pass goes over "seq" and "type" again and
    // match_key skips them at the envelope level.
    if (!kAlternatives[index](r, top.u, env.message, err)) {
        return fmt::format("{}: {}", L2_MESSAGE_TAGS[index], err);
    }
    return {};
}

}  // namespace

Result<L2Envelope> decode_envelope(std::span<const std::uint8_t> bytes) try {
    L2Envelope env;
    if (decode_fast(bytes, env)) return env;
    // The fast path may have set the sequence number and filled part of a message before giving
    // up, so the second decode starts from a fresh envelope.
    env = L2Envelope{};
    std::string err = decode_into(bytes, env);
    if (!err.empty()) return make_error(std::move(err));
    return env;
} catch (const std::bad_alloc&) {
    // Running out of memory while decoding becomes an ordinary error result; other exceptions are
    // not caught here.
    return make_error("envelope too large to decode");
}

}  // namespace quorvane
