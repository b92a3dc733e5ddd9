/*
 * Turns each kind of session record into one line of JSON text without the newline. Every function
 * builds an ordered object, whose keys print in the order written here, and passes it to dump().
 * The "channel" key comes first and tells a reader which other fields to expect, so renaming or
 * reordering keys changes the output that the tests compare character by character.
 */
#include "record_json.hpp"

#include <nlohmann/json.hpp>

namespace quorvane::tap {
namespace {

using Json = nlohmann::ordered_json;

// Indent -1 keeps the object on one line. With the replace handler, invalid UTF-8 in a feed's text
// becomes U+FFFD; the default handler would throw.
std::string dump(const Json& j) {
    return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Any value other than Insert and Update is printed as "delete".
const char* operation_name(DepthOperation op) {
    switch (op) {
        case DepthOperation::Insert:
            return "insert";
        case DepthOperation::Update:
            return "update";
        default:
            return "delete";
    }
}

}  // namespace

std::string record_json(const DepthUpdate& u) {
    // A clear carries no row, so the position, price and other fields are left out.
    if (u.clear_book) return dump(Json{{"channel", "depth"}, {"clear", true}});
    return dump(Json{{"channel", "depth"},
                     {"position", u.position},
                     {"side", u.side == BookSide::Bid ? "bid" : "ask"},
                     {"operation", operation_name(u.operation)},
                     {"price", u.price},
                     {"size", u.size},
                     {"exchange", u.exchange}});
}

std::string record_json(const TradeUpdate& t) {
    return dump(Json{{"channel", "trade"},
                     {"time", t.time},
                     {"price", t.price},
                     {"size", t.size},
                     {"exchange", t.exchange}});
}

std::string record_json(const RtVolumeUpdate& v) {
    return dump(Json{{"channel", "rt_volume"}, {"total_volume", v.total_volume}, {"vwap", v.vwap}});
}

std::string record_json(const CompanyInfoUpdate& c) {
    // Without company info the keys stay and hold null, so readers find the same fields either
    // way.
    if (!c)
        return dump(Json{{"channel", "company"},
                         {"long_name", nullptr},
                         {"industry", nullptr},
                         {"category", nullptr}});
    return dump(Json{{"channel", "company"},
                     {"long_name", c->long_name},
                     {"industry", c->industry},
                     {"category", c->category}});
}

std::string status_json(const std::string& message) {
    return dump(Json{{"channel", "status"}, {"message", message}});
}

std::string record_json(const LuldUpdate& l) {
    return dump(Json{{"channel", "luld"}, {"limit_up", l.limit_up}, {"limit_down", l.limit_down}});
}

}  // namespace quorvane::tap
