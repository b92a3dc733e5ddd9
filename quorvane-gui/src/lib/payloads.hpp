#pragma once
// The records that travel to the page, each with its JSON form (keys in a fixed order).
#include "quorvane/core/book.hpp"
#include "quorvane/core/metrics.hpp"

#include "quorvane/feed/book_sync.hpp"
#include "quorvane/feed/link.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quorvane::gui {

using Json = nlohmann::ordered_json;

struct CompanyInfoPayload {
    std::string long_name;
    std::string industry;
    std::string category;
    bool operator==(const CompanyInfoPayload&) const = default;
};

struct ConnectionStatusPayload {
    bool connected = false;
    std::optional<std::string> symbol;
    std::int32_t ibkr_rows = 0;
    std::optional<std::string> protocol;
};

struct TradeUpdatePayload {
    std::string time;
    double price = 0.0;
    std::int64_t size = 0;
    std::string exchange;
};

struct LuldUpdatePayload {
    std::string symbol;
    double limit_up = 0.0;
    double limit_down = 0.0;
};

// A book that may be wrong, as the page is told: the mark on the ladder and its words.
struct BookHealthView {
    feed::BookHealth health;
    std::string text;  // "Book may be stale — 3 updates lost, resyncing"
};
BookHealthView view_of(const feed::BookHealthReport& report);
Json to_json(const BookHealthView& v);

struct DepthUpdatePayload {
    std::vector<AggregatedLevel> bids;
    std::vector<AggregatedLevel> asks;
    std::optional<double> spread;
    std::optional<double> best_bid;
    std::optional<double> best_ask;
    std::uint64_t update_count = 0;
    FrameMetrics metrics;
    double total_volume = 0.0;
    double vwap = 0.0;
    // Beyond the Part's keys: "book_health", null while the book is the relay's, else why it may
    // not be ({"verified","resyncing","lost","loss_pct","text"}).
    std::optional<BookHealthView> health;
};

struct StatePayload {
    std::optional<std::string> symbol;
    bool connected = false;
    std::uint64_t depth = 0;
    std::int32_t ibkr_rows = 0;
    std::optional<CompanyInfoPayload> company_info;
    bool stats_visible = true;
    bool always_on_top = false;
    // Beyond the seven: the running session's link as "feed-link" last said it, and whether the
    // program still lacks what it needs to connect (no saved settings, no key).
    std::optional<feed::LinkState> feed_link;
    bool needs_setup = false;
    // The stale-feed warning as it stands ({"stale", "quiet_ms"}), and the replay, when the
    // session is one (as "replay-status" gives it).
    bool stale = false;
    std::int64_t quiet_ms = 0;
    std::optional<Json> replay;
    // The book's health, as the frames carry it (null while the book is the relay's).
    std::optional<BookHealthView> book_health;
    // The run's recording (--record), as "recording-status" gives it; none without one.
    std::optional<Json> recording;
    // The connected session's protocol, as its "connection-status" gave it.
    std::optional<std::string> protocol;
};

// "recording-status": {"path", "recording", "error"}: whether the run's recording still runs,
// and why it stopped ("Recording stopped: No space left on device").
Json recording_status(const std::string& path, const std::optional<std::string>& failure);

// "feed-link": {"state", "detail", "retry_in_ms"}.
Json to_json(const feed::LinkState& link);

struct SettingsPayload {
    std::string remote;
    std::string api_key;
    std::string protocol;
    std::string quic_url;
    std::string tunnel_quic_url;
    std::string tunnel_ibkr_host;
};

Json to_json(const CompanyInfoPayload& p);
Json to_json(const ConnectionStatusPayload& p);
Json to_json(const TradeUpdatePayload& p);
Json to_json(const LuldUpdatePayload& p);
Json luld_connection_status(bool connected);
Json to_json(const DepthUpdatePayload& p);
// The same JSON as to_json(p), written straight into a string: a frame is built ten times a
// second and building a document tree of it first costs several times more.
std::string frame_json(const DepthUpdatePayload& p);
Json to_json(const StatePayload& p);
Json to_json(const SettingsPayload& p);

}  // namespace quorvane::gui
