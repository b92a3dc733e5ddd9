/*
 * Reads, checks and writes the view's settings in two JSON forms that share one struct: the file's
 * and the page's. From the file, load goes through parse_view_settings, where three required
 * numbers decide whether the text is accepted and the other keys fall back to their defaults one
 * by one. From the page, view_from_page checks the same numbers and hands the rest to
 * view_update_from_page, where one bad value refuses the whole change. The page functions return
 * new settings without storing or saving them; that is the caller's part.
 */
#include "view_settings.hpp"

#include "quorvane/config/args.hpp"
#include "quorvane/core/log.hpp"
#include "quorvane/core/text.hpp"
#include "settings.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <fstream>

namespace quorvane::gui {

namespace fs = std::filesystem;

namespace {

// One required number: its key in the file, its key on the page, the member it fills, its upper
// limit and the name used in error messages.
struct Field {
    const char* file_key;
    const char* page_key;
    std::uint64_t ViewSettings::*member;
    std::uint64_t max;
    const char* what;
};

constexpr Field kFields[] = {
    {"order_threshold", "orderThreshold", &ViewSettings::order_threshold, MAX_VIEW_THRESHOLD,
     "Large order threshold"},
    {"print_threshold", "printThreshold", &ViewSettings::print_threshold, MAX_VIEW_THRESHOLD,
     "Large print threshold"},
    {"stale_after_ms", "staleAfterMs", &ViewSettings::stale_after_ms, config::MAX_STALE_AFTER_MS,
     "Stale after (ms)"},
};

// Every field present, a whole number within its range; the reason otherwise.
Result<ViewSettings> take_fields(const nlohmann::json& j, bool page) {
    if (!j.is_object()) return make_error("expected a JSON object");
    ViewSettings v;
    for (const auto& f : kFields) {
        const char* key = page ? f.page_key : f.file_key;
        const auto it = j.find(key);
        if (it == j.end()) return make_error(fmt::format("\"{}\" is missing", key));
        // Negative numbers parse as signed and fractions as floats: both are refused. A float
        // with no fraction (5000.0) is refused too: the page sends whole numbers.
        if (!it->is_number_unsigned() || it->get<std::uint64_t>() > f.max) {
            return make_error(fmt::format("{} must be a whole number from 0 to {}, got {}", f.what,
                                          f.max, it->dump()));
        }
        // Members are filled one after another in a local value, which is returned only when every
        // row has passed.
        v.*f.member = it->get<std::uint64_t>();
    }
    return v;
}

spdlog::logger& view_log() {
    static spdlog::logger& l = log::target("quorvane_gui::view_settings");
    return l;
}

// A window no larger than this is one we could have saved.
constexpr int kMaxWindowSide = 100'000;

// Gives a place only when all four values are there and usable; a window is never partly filled.
std::optional<WindowPlace> window_from(const nlohmann::json& j) {
    if (!j.is_object()) return std::nullopt;
    WindowPlace w;
    for (auto [key, member] :
         {std::pair{"x", &WindowPlace::x}, std::pair{"y", &WindowPlace::y},
          std::pair{"width", &WindowPlace::width}, std::pair{"height", &WindowPlace::height}}) {
        const auto it = j.find(key);
        if (it == j.end() || !it->is_number_integer()) return std::nullopt;
        const auto v = it->get<std::int64_t>();
        // Negative positions are allowed, since a screen may lie to the left of or above the first
        // one. The limit also makes the cast to int lossless and keeps x + width at 200,000 or
        // less, far from overflow in overlap_area.
        if (v < -kMaxWindowSide || v > kMaxWindowSide) return std::nullopt;
        w.*member = static_cast<int>(v);
    }
    if (w.width <= 0 || w.height <= 0) return std::nullopt;
    return w;
}

// Returns the reason for a refusal, or nothing on success. The prices are collected in a local
// map, so out keeps its old content when anything is wrong. On success the map replaces out
// entirely rather than being merged into it: an empty object clears every alert.
std::optional<std::string> alerts_from(const nlohmann::json& j, PriceAlerts& out) {
    if (!j.is_object()) return "must be an object of symbols and prices";
    if (j.size() > MAX_ALERT_SYMBOLS)
        return fmt::format("at most {} symbols may have alerts", MAX_ALERT_SYMBOLS);
    PriceAlerts alerts;
    for (const auto& [symbol, prices] : j.items()) {
        if (symbol.empty() || symbol.size() > 32) return "a symbol must have 1 to 32 characters";
        if (!prices.is_array()) return fmt::format("\"{}\" must be a list of prices", symbol);
        if (prices.size() > MAX_ALERTS_PER_SYMBOL)
            return fmt::format("each symbol holds at most {} prices", MAX_ALERTS_PER_SYMBOL);
        // Creates the entry even when the list of prices is empty, so such a symbol is kept with
        // no prices. Prices stay in the order given, and duplicates are not removed.
        auto& list = alerts[symbol];
        for (const auto& p : prices) {
            if (!p.is_number() || !std::isfinite(p.get<double>()) || p.get<double>() <= 0)
                return fmt::format("a price must be a number above 0, got {}", p.dump());
            list.push_back(p.get<double>());
        }
    }
    out = std::move(alerts);
    return std::nullopt;
}

// Like alerts_from, returns the reason or nothing, and writes out only on success. Both limits are
// inclusive: with 1 to 30, the value 30 passes, while 31 and 5.0 are refused.
std::optional<std::string> whole_in(const nlohmann::json& j, int min, int max, int& out) {
    if (!j.is_number_integer() || j.get<std::int64_t>() < min || j.get<std::int64_t>() > max)
        return fmt::format("must be a whole number from {} to {}, got {}", min, max, j.dump());
    // Narrowing is lossless here because the value has just been checked against two int limits.
    out = static_cast<int>(j.get<std::int64_t>());
    return std::nullopt;
}

// Compiled zone files begin with these four bytes. A file that cannot be opened or is shorter than
// that fails the read and counts as no zone.
bool zone_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    char magic[4] = {};
    return in.read(magic, sizeof magic) && std::string_view(magic, sizeof magic) == "TZif";
}

// The keys added after the first three: each optional; a malformed one gives its default alone,
// with the reason.
std::optional<std::string> take_extras(const nlohmann::json& j, ViewSettings& v) {
    // Reasons are gathered rather than returned at the first one, so a single warning can name
    // every bad key and the good keys after a bad one still take effect.
    std::vector<std::string> bad;
    if (const auto it = j.find("heatmap_visible"); it != j.end()) {
        if (it->is_boolean()) {
            v.heatmap_visible = it->get<bool>();
        } else {
            bad.push_back("\"heatmap_visible\" must be true or false");
        }
    }
    if (const auto it = j.find("heatmap_minutes"); it != j.end()) {
        if (auto why = whole_in(*it, MIN_HEATMAP_MINUTES, MAX_HEATMAP_MINUTES, v.heatmap_minutes))
            bad.push_back("\"heatmap_minutes\" " + *why);
    }
    if (const auto it = j.find("sound_volume"); it != j.end()) {
        if (auto why = whole_in(*it, 0, MAX_SOUND_VOLUME, v.sound_volume))
            bad.push_back("\"sound_volume\" " + *why);
    }
    if (const auto it = j.find("alerts"); it != j.end()) {
        if (auto why = alerts_from(*it, v.alerts)) bad.push_back("\"alerts\" " + *why);
    }
    if (const auto it = j.find("time_zone"); it != j.end()) {
        if (auto why = time_zone_problem(*it)) {
            bad.push_back("\"time_zone\" " + *why);
        } else {
            v.time_zone = it->get<std::string>();
        }
    }
    if (const auto it = j.find("start_on_top"); it != j.end()) {
        if (it->is_boolean()) {
            v.start_on_top = it->get<bool>();
        } else {
            bad.push_back("\"start_on_top\" must be true or false");
        }
    }
    // Null is what serialize writes when no place is known, so it is treated like an absent key
    // and not reported.
    if (const auto it = j.find("window"); it != j.end() && !it->is_null()) {
        v.window = window_from(*it);
        if (!v.window) bad.push_back("\"window\" must hold whole numbers x, y, width and height");
    }
    if (bad.empty()) return std::nullopt;
    return fmt::format("{}", fmt::join(bad, "; "));
}

// The shared area of the window and a screen, 0 when they are apart. Both sides must be checked
// before multiplying: a window apart in both directions gives two negative lengths, whose product
// would look like a real overlap.
long overlap_area(const WindowPlace& a, const ScreenArea& s) {
    const long w = std::min(a.x + a.width, s.x + s.width) - std::max(a.x, s.x);
    const long h = std::min(a.y + a.height, s.y + s.height) - std::max(a.y, s.y);
    return w > 0 && h > 0 ? w * h : 0;
}

}  // namespace

std::optional<std::string> time_zone_problem(const nlohmann::json& zone) {
    // Built up front because several checks below return it. The replace handler matters: by
    // default dump throws on text that is not valid UTF-8.
    const std::string why = fmt::format(
        "must be \"{}\" or a time zone such as {}, got {}", LOCAL_TIME_ZONE, EXCHANGE_TIME_ZONE,
        log_text(zone.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), 80));
    if (!zone.is_string()) return why;
    const auto& name = zone.get_ref<const std::string&>();
    // The two names the program itself uses are accepted without looking at the disk, so they work
    // even where no zone database is installed.
    if (name == LOCAL_TIME_ZONE || name == EXCHANGE_TIME_ZONE) return std::nullopt;
    // The name becomes a path: only a zone's characters, and no step out of the database.
    const bool plain = !name.empty() && name.size() <= 64 && name.front() != '/' &&
                       std::all_of(name.begin(), name.end(), [](char c) {
                           return std::isalnum(static_cast<unsigned char>(c)) || c == '_' ||
                                  c == '-' || c == '+' || c == '/';
                       });
    // An empty name has already failed the first test, so back() is not called on it. Dots are not
    // among the allowed characters, which rules out ".." as a part of the path.
    if (!plain || name.find("//") != std::string::npos || name.back() == '/') return why;
    const char* dir = std::getenv("TZDIR");
    // A TZDIR that is set but empty counts as unset.
    const fs::path base = dir && *dir ? fs::path(dir) : fs::path("/usr/share/zoneinfo");
    std::error_code ec;
    const fs::path file = base / name;
    // The name of a folder, such as "America", fails the first test; a regular file that is not
    // compiled zone data fails the second. With the error code passed in, a missing file gives
    // false instead of an exception.
    if (!fs::is_regular_file(file, ec) || !zone_file(file)) return why;
    return std::nullopt;
}

std::optional<WindowPlace> fit_on_screens(WindowPlace place, const std::vector<ScreenArea>& screens,
                                          int min_width, int min_height) {
    if (screens.empty()) return std::nullopt;
    // The first screen stands in when the window overlaps none of them.
    const ScreenArea* best = &screens.front();
    long most = 0;
    for (const auto& s : screens) {
        // Take a window at x 1800, 400 wide, over two screens of 1920 side by side. It shares 120
        // columns with the first and 280 with the second, so at equal heights the second wins. On
        // a tie the earlier screen stays, because the comparison is strict.
        if (const long a = overlap_area(place, s); a > most) {
            most = a;
            best = &s;
        }
    }
    // The needed minimum gives way on a smaller screen, which keeps the clamp's lower bound from
    // passing its upper one: a minimum of 900 on a screen 800 wide gives the range 800 to 800.
    const ScreenArea& s = *best;
    // Its size, within what the screen holds and what the window needs.
    place.width = std::clamp(place.width, std::min(min_width, s.width), std::max(s.width, 1));
    place.height = std::clamp(place.height, std::min(min_height, s.height), std::max(s.height, 1));
    // Wholly on that screen: a window half off its edge is moved in, not only one lost off it.
    place.x = std::clamp(place.x, s.x, s.x + s.width - place.width);
    // Position comes after size because the upper bound subtracts the size; a window still taller
    // than the screen would push that bound below s.y, which std::clamp does not allow. In the
    // two-screen example above, x may run from 1920 to 3440, so 1800 becomes 1920.
    place.y = std::clamp(place.y, s.y, s.y + s.height - place.height);
    return place;
}

std::optional<fs::path> ViewSettings::path() {
    auto settings = SavedSettings::config_path();
    if (!settings) return std::nullopt;
    return settings->parent_path() / "view.json";
}

// The ordered JSON type keeps the keys in the order they are added here, so the file's layout
// stays the same from one save to the next.
std::string serialize(const ViewSettings& v) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    for (const auto& f : kFields) j[f.file_key] = v.*f.member;
    j["start_on_top"] = v.start_on_top;
    if (v.window) {
        j["window"] = {{"x", v.window->x},
                       {"y", v.window->y},
                       {"width", v.window->width},
                       {"height", v.window->height}};
    } else {
        j["window"] = nullptr;
    }
    j["heatmap_visible"] = v.heatmap_visible;
    j["heatmap_minutes"] = v.heatmap_minutes;
    j["sound_volume"] = v.sound_volume;
    j["alerts"] = nlohmann::ordered_json::object();
    for (const auto& [symbol, prices] : v.alerts) j["alerts"][symbol] = prices;
    j["time_zone"] = v.time_zone;
    return j.dump(2);
}

Result<ViewSettings> parse_view_settings(const std::string& text) {
    auto j = parse_unique_keys(text);
    if (!j) return j.error();
    auto v = take_fields(*j, false);
    // The reasons are dropped on purpose: a bad extra key does not fail the parse, and load asks
    // for them again to log them.
    if (v) (void)take_extras(*j, *v);
    return v;
}

ViewSettings ViewSettings::load() {
    const auto p = path();
    if (!p) return {};
    std::error_code ec;
    // A file that is not there yet is the normal first run and gives the defaults without a
    // warning.
    if (!fs::exists(*p, ec) || ec) return {};
    const auto text = read_file(*p);
    auto parsed =
        text ? parse_view_settings(*text) : Result<ViewSettings>(make_error("it cannot be read"));
    if (!parsed) {
        // Kept aside, not replaced at the next save: what the user had is still there to mend.
        keep_aside(*p, parsed.error().text);
        return {};
    }
    // The keys added later are judged on their own: one gone wrong costs only itself.
    if (auto j = parse_unique_keys(*text)) {
        // A scratch copy: parse_view_settings has already applied the extras to the result, and
        // this second pass only recovers the reasons for the log.
        ViewSettings extras = *parsed;
        if (auto bad = take_extras(*j, extras)) {
            view_log().warn("In {}: {}; using their defaults until saved", p->string(), *bad);
        }
    }
    return *parsed;
}

Result<void> ViewSettings::save() const {
    const auto p = path();
    if (!p) return make_error("could not determine config directory");
    std::error_code ec;
    // A folder that already exists is not an error here, so ec is set only when the folder really
    // cannot be made.
    fs::create_directories(p->parent_path(), ec);
    if (ec)
        return make_error("could not create " + p->parent_path().string() + ": " + ec.message());
    return write_private_file(*p, serialize(*this));
}

// The window's place is left out, so the page neither sees it nor sends it back; view_from_page
// keeps it from the current settings.
nlohmann::ordered_json view_payload(const ViewSettings& v) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    for (const auto& f : kFields) j[f.page_key] = v.*f.member;
    j["startOnTop"] = v.start_on_top;
    j["heatmapVisible"] = v.heatmap_visible;
    j["heatmapMinutes"] = v.heatmap_minutes;
    j["soundVolume"] = v.sound_volume;
    j["alerts"] = nlohmann::ordered_json::object();
    for (const auto& [symbol, prices] : v.alerts) j["alerts"][symbol] = prices;
    j["timeZone"] = v.time_zone;
    return j;
}

Result<ViewSettings> view_update_from_page(const nlohmann::json& args,
                                           const ViewSettings& current) {
    if (!args.is_object()) return make_error("expected a JSON object");
    // Changes go into a copy, so an error halfway through returns only the reason and none of the
    // values already taken.
    ViewSettings v = current;
    if (const auto it = args.find("startOnTop"); it != args.end()) {
        if (!it->is_boolean()) return make_error("Start always on top must be true or false");
        v.start_on_top = it->get<bool>();
    }
    if (const auto it = args.find("heatmapVisible"); it != args.end()) {
        if (!it->is_boolean()) return make_error("Heat must be true or false");
        v.heatmap_visible = it->get<bool>();
    }
    if (const auto it = args.find("heatmapMinutes"); it != args.end()) {
        if (auto why = whole_in(*it, MIN_HEATMAP_MINUTES, MAX_HEATMAP_MINUTES, v.heatmap_minutes))
            return make_error("Heatmap minutes " + *why);
    }
    if (const auto it = args.find("soundVolume"); it != args.end()) {
        if (auto why = whole_in(*it, 0, MAX_SOUND_VOLUME, v.sound_volume))
            return make_error("Sound volume " + *why);
    }
    if (const auto it = args.find("alerts"); it != args.end()) {
        // The page has to send its full set of alerts even to add or remove one, because the given
        // object replaces the current map.
        if (auto why = alerts_from(*it, v.alerts)) return make_error("Alerts: " + *why);
    }
    if (const auto it = args.find("timeZone"); it != args.end()) {
        if (auto why = time_zone_problem(*it)) return make_error("Time zone " + *why);
        v.time_zone = it->get<std::string>();
    }
    return v;
}

Result<ViewSettings> view_from_page(const nlohmann::json& args, const ViewSettings& current) {
    auto v = take_fields(args, true);
    if (!v) return v;
    // The three numbers are the dialog's, always sent; the rest only when given.
    ViewSettings kept = current;
    // Only these three are taken from v. Its other members hold plain defaults, and returning v
    // itself would reset the window's place and whatever the page did not send.
    kept.order_threshold = v->order_threshold;
    kept.print_threshold = v->print_threshold;
    kept.stale_after_ms = v->stale_after_ms;
    return view_update_from_page(args, kept);
}

}  // namespace quorvane::gui
