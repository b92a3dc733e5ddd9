/*
 * Converts the view settings between memory and two JSON forms, one for the file and one for the
 * page, which differ only in their key names. A single table of fields drives both directions, so
 * the checks are the same wherever the values come from. The file sits beside the connection
 * settings and shares their duplicate-key check and their way of replacing a file.
 */
#include "view_settings.hpp"

#include "quorvane/config/args.hpp"
#include "quorvane/core/log.hpp"
#include "settings.hpp"

#include <fmt/format.h>

namespace quorvane::gui {

namespace fs = std::filesystem;

namespace {

// A new row adds its setting to both forms at once and also makes it required: a file saved before
// then lacks the key, is refused, and loads as defaults.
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
    // Stops at the first bad field and returns no partial result. Keys outside the table are
    // ignored. The limit is inclusive: `max` passes, `max` + 1 does not.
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
        v.*f.member = it->get<std::uint64_t>();
    }
    return v;
}

spdlog::logger& view_log() {
    static spdlog::logger& l = log::target("quorvane_gui::view_settings");
    return l;
}

}  // namespace

std::optional<fs::path> ViewSettings::path() {
    auto settings = SavedSettings::config_path();
    if (!settings) return std::nullopt;
    return settings->parent_path() / "view.json";
}

// Writes the values without a range check; one above its limit would make the next load refuse the
// file.
std::string serialize(const ViewSettings& v) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    for (const auto& f : kFields) j[f.file_key] = v.*f.member;
    return j.dump(2);
}

Result<ViewSettings> parse_view_settings(const std::string& text) {
    auto j = parse_unique_keys(text);
    if (!j) return j.error();
    return take_fields(*j, false);
}

// A missing file gives the defaults silently, a faulty one with a warning. One bad field drops the
// whole file's values, but the file itself stays as it is.
ViewSettings ViewSettings::load() {
    const auto p = path();
    if (!p) return {};
    std::error_code ec;
    if (!fs::exists(*p, ec) || ec) return {};
    const auto text = read_file(*p);
    auto parsed =
        text ? parse_view_settings(*text) : Result<ViewSettings>(make_error("unreadable"));
    if (!parsed) {
        view_log().warn("Ignoring {}: {}; the view settings are the defaults until saved",
                        p->string(), parsed.error().text);
        return {};
    }
    return *parsed;
}

Result<void> ViewSettings::save() const {
    const auto p = path();
    if (!p) return make_error("could not determine config directory");
    std::error_code ec;
    fs::create_directories(p->parent_path(), ec);
    if (ec)
        return make_error("could not create " + p->parent_path().string() + ": " + ec.message());
    return write_private_file(*p, serialize(*this));
}

nlohmann::ordered_json view_payload(const ViewSettings& v) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    for (const auto& f : kFields) j[f.page_key] = v.*f.member;
    return j;
}

// The page must send every field, under names such as printThreshold; a lone changed value is
// refused.
Result<ViewSettings> view_from_page(const nlohmann::json& args) {
    return take_fields(args, true);
}

}  // namespace quorvane::gui
