#pragma once
// What the trader sets about the view itself, kept apart from the connection settings in
// view.json beside settings.json: the large-order and large-print thresholds (shares, 0: off) and
// the quiet time before the stale-feed warning (milliseconds, 0: never).
#include "quorvane/core/result.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace quorvane::gui {

inline constexpr std::uint64_t MAX_VIEW_THRESHOLD = 1'000'000'000;

struct ViewSettings {
    std::uint64_t order_threshold = 0;
    std::uint64_t print_threshold = 0;
    std::uint64_t stale_after_ms = 5000;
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
// The page's form of the three values ({"orderThreshold", "printThreshold", "staleAfterMs"}).
nlohmann::ordered_json view_payload(const ViewSettings& v);
// The page's arguments, checked as strictly as the file.
Result<ViewSettings> view_from_page(const nlohmann::json& args);

}  // namespace quorvane::gui
