/*
 * Turns a decoded envelope into an ordered JSON object: seq, type tag and symbol first, then the
 * fields of the message the variant holds. A generic visitor selects the fields by message type,
 * and snapshot sides go through rows_json. Keys print in the order they are assigned, and the
 * decode tests compare whole lines, so moving an assignment changes the output.
 */
#include "envelope_json.hpp"

#include <type_traits>

namespace quorvane::tap {
namespace {

nlohmann::ordered_json rows_json(const std::vector<SnapshotEntry>& rows) {
    // Starting from array() makes an empty side print as [] and not as null.
    auto out = nlohmann::ordered_json::array();
    for (const auto& r : rows) {
        out.push_back({{"position", r.position},
                       {"side", r.side},
                       {"price", r.price},
                       {"size", r.size},
                       {"exchange", r.exchange}});
    }
    return out;
}

}  // namespace

nlohmann::ordered_json envelope_json(const L2Envelope& env) {
    nlohmann::ordered_json j;
    j["seq"] = env.seq;
    j["type"] = message_tag(env.message);
    std::visit(
        [&](const auto& m) {
            using M = std::decay_t<decltype(m)>;
            // Read before the type is tested, so a variant alternative without a symbol member
            // does not compile.
            j["symbol"] = m.symbol;
            if constexpr (std::is_same_v<M, msg::Depth>) {
                j["position"] = m.position;
                j["operation"] = m.operation;
                j["side"] = m.side;
                j["price"] = m.price;
                j["size"] = m.size;
                j["exchange"] = m.exchange;
            } else if constexpr (std::is_same_v<M, msg::Trade>) {
                j["time"] = m.time;
                j["price"] = m.price;
                j["size"] = m.size;
                j["exchange"] = m.exchange;
            } else if constexpr (std::is_same_v<M, msg::RtVolume>) {
                j["total_volume"] = m.total_volume;
                j["vwap"] = m.vwap;
            } else if constexpr (std::is_same_v<M, msg::ContractInfo>) {
                j["long_name"] = m.long_name;
                j["industry"] = m.industry;
                j["category"] = m.category;
            } else if constexpr (std::is_same_v<M, msg::Snapshot>) {
                j["bids"] = rows_json(m.bids);
                j["asks"] = rows_json(m.asks);
            } else if constexpr (std::is_same_v<M, msg::DepthStatus>) {
                j["message"] = m.message;
            } else {
                // Takes the types not named above: a new alternative needs its own branch unless
                // it has these three fields.
                j["limit_up"] = m.limit_up;
                j["limit_down"] = m.limit_down;
                // An empty indicator is kept as an explicit null, so the key is present either
                // way.
                j["indicator"] = m.indicator ? nlohmann::ordered_json(*m.indicator) : nullptr;
            }
        },
        env.message);
    return j;
}

}  // namespace quorvane::tap
