#pragma once
// What belongs to the page's own origin, and how the page's files and events are presented to
// the web view. Free of GTK so that it can be tested without a display.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvane::gui::page {

inline constexpr std::string_view kScheme = "quorvane";
inline constexpr std::string_view kStartUri = "quorvane://app/index.html";

// True only for documents of the page's own origin (scheme and host exactly, then a path).
bool is_own_uri(std::string_view uri);

struct Asset {
    std::string_view content_type;
    std::string_view body;
};

// The file served at `path`: "/index.html", "/styles.css" and "/" + the name of each of the
// page's scripts; nothing else exists.
std::optional<Asset> find_asset(std::string_view path);

// One script delivering queued events, oldest first. `payload_json` must be JSON text.
struct QueuedEvent {
    std::string name;
    std::string payload_json;
};
std::string delivery_script(const std::vector<QueuedEvent>& batch);

}  // namespace quorvane::gui::page
