/*
 * Turns the records meant for the page into JSON by two routes. Most become an ordered document
 * tree through the to_json overloads, which call one another for nested parts such as the company,
 * the link and the book's health. Depth frames can also be written straight into a string by
 * frame_json and its put_ helpers. The depth form of to_json and frame_json describe the same
 * object, so a key added, renamed or moved in one has to change in the other. Nothing here keeps
 * state between calls, and missing values stay in the output as null keys.
 */
#include "payloads.hpp"

#include "quorvane/core/text.hpp"

#include <fmt/format.h>

#include <cmath>
#include <iterator>

namespace quorvane::gui {

namespace {

// An absent value keeps its key with null, so the set of keys does not depend on the data.
template <class T>
Json or_null(const std::optional<T>& v) {
    return v ? Json(*v) : Json(nullptr);
}

// Non-finite numbers have no JSON form; the page shows them as missing.
Json number(double v) {
    return std::isfinite(v) ? Json(v) : Json(nullptr);
}

// There are two ways to null: no value at all, or a value that is NaN or infinite.
Json optional_number(const std::optional<double>& v) {
    return v ? number(*v) : Json(nullptr);
}

Json levels(const std::vector<AggregatedLevel>& in) {
    // Made an array at once, so a side without levels gives [] and not null.
    Json out = Json::array();
    for (const auto& level : in) {
        Json exchanges = Json::array();
        // Each exchange is a two-element array, not an object: a name X with size 300 becomes
        // ["X",300]. The order of the input is kept.
        for (const auto& [name, size] : level.exchanges)
            exchanges.push_back(Json::array({name, size}));
        Json l = Json::object();
        l["price"] = number(level.price);
        l["total_size"] = level.total_size;
        l["exchanges"] = std::move(exchanges);
        out.push_back(std::move(l));
    }
    return out;
}

}  // namespace

Json to_json(const CompanyInfoPayload& p) {
    Json j = Json::object();
    j["long_name"] = p.long_name;
    j["industry"] = p.industry;
    j["category"] = p.category;
    return j;
}

Json to_json(const ConnectionStatusPayload& p) {
    Json j = Json::object();
    j["connected"] = p.connected;
    j["symbol"] = or_null(p.symbol);
    j["ibkr_rows"] = p.ibkr_rows;
    j["protocol"] = or_null(p.protocol);
    return j;
}

Json to_json(const TradeUpdatePayload& p) {
    Json j = Json::object();
    j["time"] = p.time;
    j["price"] = number(p.price);
    j["size"] = p.size;
    j["exchange"] = p.exchange;
    return j;
}

Json to_json(const LuldUpdatePayload& p) {
    Json j = Json::object();
    j["symbol"] = p.symbol;
    j["limit_up"] = number(p.limit_up);
    j["limit_down"] = number(p.limit_down);
    // The payload has no such field; the key is sent with null each time.
    j["indicator"] = nullptr;
    return j;
}

Json luld_connection_status(bool connected) {
    Json j = Json::object();
    j["connected"] = connected;
    return j;
}

// The tree form of a depth frame. The order of the assignments is the order of the keys, and
// frame_json repeats it by hand.
Json to_json(const DepthUpdatePayload& p) {
    Json j = Json::object();
    j["bids"] = levels(p.bids);
    j["asks"] = levels(p.asks);
    j["spread"] = optional_number(p.spread);
    j["best_bid"] = optional_number(p.best_bid);
    j["best_ask"] = optional_number(p.best_ask);
    j["update_count"] = p.update_count;
    j["pressure"] = number(p.metrics.pressure);
    j["pressure_z"] = optional_number(p.metrics.pressure_z);
    j["cum100"] = number(p.metrics.cum100);
    j["cum20"] = number(p.metrics.cum20);
    j["cum5"] = number(p.metrics.cum5);
    j["upticks"] = p.metrics.upticks;
    j["downticks"] = p.metrics.downticks;
    j["total_volume"] = number(p.total_volume);
    j["vwap"] = number(p.vwap);
    j["book_health"] = p.health ? to_json(*p.health) : Json(nullptr);
    return j;
}

BookHealthView view_of(const feed::BookHealthReport& report) {
    BookHealthView v;
    // The report is read once into the view, and the text is made from that copy, so the flags and
    // the words describe the same reading.
    v.health = report.last();
    v.text = feed::health_text(v.health, report.transport());
    return v;
}

Json to_json(const BookHealthView& v) {
    Json j = Json::object();
    j["verified"] = v.health.verified;
    j["resyncing"] = v.health.resyncing;
    j["lost"] = v.health.lost;
    // Basis points become percent: 125 gives 1.25.
    j["loss_pct"] = static_cast<double>(v.health.loss_basis_points) / 100.0;
    j["text"] = v.text;
    return j;
}

Json to_json(const StatePayload& p) {
    Json j = Json::object();
    j["symbol"] = or_null(p.symbol);
    j["connected"] = p.connected;
    j["depth"] = p.depth;
    j["ibkr_rows"] = p.ibkr_rows;
    j["company_info"] = p.company_info ? to_json(*p.company_info) : Json(nullptr);
    j["stats_visible"] = p.stats_visible;
    j["always_on_top"] = p.always_on_top;
    j["feed_link"] = p.feed_link ? to_json(*p.feed_link) : Json(nullptr);
    j["needs_setup"] = p.needs_setup;
    // Braced pairs whose first element is a string make a JSON object here, not an array of
    // arrays.
    j["feed_health"] = Json{{"stale", p.stale}, {"quiet_ms", p.quiet_ms}};
    // Already JSON when it arrives, so it is placed in the tree as it is.
    j["replay"] = p.replay ? *p.replay : Json(nullptr);
    j["book_health"] = p.book_health ? to_json(*p.book_health) : Json(nullptr);
    j["recording"] = p.recording ? *p.recording : Json(nullptr);
    j["protocol"] = or_null(p.protocol);
    return j;
}

// Both keys come from the one optional, so they cannot disagree: no failure gives recording true
// and error null, a failure gives false and its text.
Json recording_status(const std::string& path, const std::optional<std::string>& failure) {
    Json j = Json::object();
    j["path"] = path;
    j["recording"] = !failure.has_value();
    j["error"] = failure ? Json(*failure) : Json(nullptr);
    return j;
}

Json to_json(const feed::LinkState& link) {
    Json j = Json::object();
    j["state"] = feed::link_kind_name(link.kind);
    j["detail"] = link.detail;
    // count() is written without conversion, so the key's milliseconds depend on the unit of
    // retry_in.
    j["retry_in_ms"] = link.retry_in ? Json(link.retry_in->count()) : Json(nullptr);
    return j;
}

Json to_json(const SettingsPayload& p) {
    Json j = Json::object();
    j["remote"] = p.remote;
    j["api_key"] = p.api_key;
    j["protocol"] = p.protocol;
    j["quic_url"] = p.quic_url;
    j["tunnel_quic_url"] = p.tunnel_quic_url;
    j["tunnel_ibkr_host"] = p.tunnel_ibkr_host;
    return j;
}

}  // namespace quorvane::gui

namespace quorvane::gui {

namespace {

void put_string(std::string& out, std::string_view text) {
    // Feeds clean their texts where they enter; this is the last guard of the page's JSON.
    std::string cleaned;
    // Valid text is not copied; only invalid UTF-8 goes through clean_text. The string is declared
    // outside the test because the view below may point into it and must not outlive it.
    if (!valid_utf8(text)) cleaned = clean_text(text);
    const std::string_view s = cleaned.empty() ? text : cleaned;
    out.push_back('"');
    for (const char ch : s) {
        // Where char is signed, bytes from 0x80 up would be negative and fall into the control
        // branch below; as unsigned they pass through, so é keeps its bytes C3 A9.
        const auto c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(ch);
        } else if (c < 0x20) {
            static constexpr char hex[] = "0123456789abcdef";
            out += "\\u00";
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        } else {
            out.push_back(ch);
        }
    }
    out.push_back('"');
}

// Shortest text that reads back as the same double; non-finite values have no JSON form.
void put_number(std::string& out, double v) {
    // The formatter would write nan or inf here, which would make the whole frame unreadable as
    // JSON.
    if (!std::isfinite(v)) {
        out += "null";
        return;
    }
    fmt::format_to(std::back_inserter(out), "{}", v);
}

// Chosen by overload for the fields that may be absent; a present value still passes the finite
// check of the plain version.
void put_number(std::string& out, const std::optional<double>& v) {
    if (!v) {
        out += "null";
        return;
    }
    put_number(out, *v);
}

// A template, so that counters of different integer types keep their full range. Integers need no
// null case.
template <class Int>
void put_int(std::string& out, Int v) {
    fmt::format_to(std::back_inserter(out), "{}", v);
}

// Writes the same shape as levels() does. The comma goes before each element except the first, so
// no list ends in a comma and an empty one gives [].
void put_levels(std::string& out, const std::vector<AggregatedLevel>& levels) {
    out.push_back('[');
    bool first = true;
    for (const auto& l : levels) {
        if (!first) out.push_back(',');
        first = false;
        out += R"({"price":)";
        put_number(out, l.price);
        out += R"(,"total_size":)";
        put_int(out, l.total_size);
        out += R"(,"exchanges":[)";
        // The inner list needs its own flag, started afresh for each level; sharing the outer one
        // would put a comma before the first exchange of the second level.
        bool first_ex = true;
        for (const auto& [name, size] : l.exchanges) {
            if (!first_ex) out.push_back(',');
            first_ex = false;
            out.push_back('[');
            put_string(out, name);
            out.push_back(',');
            put_int(out, size);
            out.push_back(']');
        }
        out += "]}";
    }
    out.push_back(']');
}

}  // namespace

std::string frame_json(const DepthUpdatePayload& p) {
    std::string out;
    // An estimate to avoid regrowing the string: 10 bids and 10 asks reserve 256 + 64 * 20 = 1536
    // bytes. A longer frame still fits, at the cost of a reallocation.
    out.reserve(256 + 64 * (p.bids.size() + p.asks.size()));
    out += R"({"bids":)";
    put_levels(out, p.bids);
    out += R"(,"asks":)";
    put_levels(out, p.asks);
    // Each literal carries the comma before its key as well as the colon after it, so fields can
    // be moved only as whole pairs and the first one has no comma.
    out += R"(,"spread":)";
    put_number(out, p.spread);
    out += R"(,"best_bid":)";
    put_number(out, p.best_bid);
    out += R"(,"best_ask":)";
    put_number(out, p.best_ask);
    out += R"(,"update_count":)";
    put_int(out, p.update_count);
    out += R"(,"pressure":)";
    put_number(out, p.metrics.pressure);
    out += R"(,"pressure_z":)";
    put_number(out, p.metrics.pressure_z);
    out += R"(,"cum100":)";
    put_number(out, p.metrics.cum100);
    out += R"(,"cum20":)";
    put_number(out, p.metrics.cum20);
    out += R"(,"cum5":)";
    put_number(out, p.metrics.cum5);
    out += R"(,"upticks":)";
    put_int(out, p.metrics.upticks);
    out += R"(,"downticks":)";
    put_int(out, p.metrics.downticks);
    out += R"(,"total_volume":)";
    put_number(out, p.total_volume);
    out += R"(,"vwap":)";
    put_number(out, p.vwap);
    out += R"(,"book_health":)";
    // The health part is the one piece that goes through a tree and dump(); without a health view
    // only the word null is added.
    out += p.health ? to_json(*p.health).dump() : "null";
    out.push_back('}');
    return out;
}

}  // namespace quorvane::gui
