#pragma once
// What the trader sets about the view itself, kept apart from the connection settings in
// view.json beside settings.json: the large-order and large-print thresholds (shares, 0: off),
// the quiet time before the stale-feed warning (milliseconds, 0: never), whether the window
// starts always on top, and where the window was last.
#include "quorvane/core/result.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quorvane::gui {

inline constexpr std::uint64_t MAX_VIEW_THRESHOLD = 1'000'000'000;

// A window's place on the screen, in logical pixels.
struct WindowPlace {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    bool operator==(const WindowPlace&) const = default;
};

// A screen's usable area (without panels), in logical pixels.
using ScreenArea = WindowPlace;

// The place itself when it lies on a screen; otherwise the same size (no smaller than `min_*`,
// no larger than the screen) moved onto the screen it overlaps most, or onto the first screen.
// Nothing when there is no screen to put it on.
std::optional<WindowPlace> fit_on_screens(WindowPlace place, const std::vector<ScreenArea>& screens,
                                          int min_width, int min_height);

// Price alerts by symbol: the prices a line is drawn at.
using PriceAlerts = std::map<std::string, std::vector<double>>;
inline constexpr int MIN_HEATMAP_MINUTES = 1;
inline constexpr int MAX_HEATMAP_MINUTES = 30;
inline constexpr int MAX_SOUND_VOLUME = 100;
inline constexpr std::size_t MAX_ALERTS_PER_SYMBOL = 50;
inline constexpr std::size_t MAX_ALERT_SYMBOLS = 500;
// Every time the window shows is in one zone: the exchange's by default, or the computer's own.
inline constexpr const char* EXCHANGE_TIME_ZONE = "America/New_York";
inline constexpr const char* LOCAL_TIME_ZONE = "local";

// Nothing for "local" or a zone of the system's zone database ($TZDIR, else
// /usr/share/zoneinfo); otherwise why it is no zone.
std::optional<std::string> time_zone_problem(const nlohmann::json& zone);

struct ViewSettings {
    std::uint64_t order_threshold = 0;
    std::uint64_t print_threshold = 0;
    std::uint64_t stale_after_ms = 5000;
    bool start_on_top = false;
    std::optional<WindowPlace> window;
    // The depth heatmap beside the ladder, the minutes it shows, the sounds' volume (0: off), and
    // the price alerts.
    bool heatmap_visible = false;
    int heatmap_minutes = 5;
    int sound_volume = 0;
    PriceAlerts alerts;
    std::string time_zone = EXCHANGE_TIME_ZONE;
    bool operator==(const ViewSettings&) const = default;

    // view.json in the settings file's folder.
    static std::optional<std::filesystem::path> path();
    // A missing file gives the defaults; so does a malformed one, with one warning, and the file
    // is left as it is until the user saves.
    static ViewSettings load();
    Result<void> save() const;
};

std::string serialize(const ViewSettings& v);
// The file's text: whole numbers within their ranges, each key once; anything else is refused
// with the reason.
Result<ViewSettings> parse_view_settings(const std::string& text);
// The page's form ({"orderThreshold", "printThreshold", "staleAfterMs", "startOnTop",
// "heatmapVisible", "heatmapMinutes", "soundVolume", "alerts": {symbol: [prices]}, "timeZone"}).
nlohmann::ordered_json view_payload(const ViewSettings& v);
// Only the page's keys that are given ("startOnTop", "heatmapVisible", "heatmapMinutes",
// "soundVolume", "alerts", "timeZone"), checked, over `current`: the quick changes the page makes without the
// dialog (the Heat box, an alert set or removed).
Result<ViewSettings> view_update_from_page(const nlohmann::json& args, const ViewSettings& current);
// The page's arguments, checked as strictly as the file; what the page does not send
// ("startOnTop" when absent, the window's place) is kept from `current`.
Result<ViewSettings> view_from_page(const nlohmann::json& args, const ViewSettings& current = {});

}  // namespace quorvane::gui
