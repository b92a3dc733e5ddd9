#include "payloads.hpp"

namespace quorvane::gui {

namespace {

template <class T>
Json or_null(const std::optional<T>& v) {
    return v ? Json(*v) : Json(nullptr);
}

// Non-finite numbers have no JSON form; the page shows them as missing.
Json number(double v) {
    return std::isfinite(v) ? Json(v) : Json(nullptr);
}

Json optional_number(const std::optional<double>& v) {
    return v ? number(*v) : Json(nullptr);
}

Json levels(const std::vector<AggregatedLevel>& in) {
    Json out = Json::array();
    for (const auto& level : in) {
        Json exchanges = Json::array();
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
    j["indicator"] = nullptr;
    return j;
}

Json luld_connection_status(bool connected) {
    Json j = Json::object();
    j["connected"] = connected;
    return j;
}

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
