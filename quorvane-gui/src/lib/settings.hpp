#pragma once
// The settings file: connection settings and the last depth survive a restart. The API key is
// never written to it (it lives in the secret store).
#include "quorvane/core/result.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace quorvane::gui {

struct SavedSettings {
    std::optional<std::uint64_t> depth;
    std::optional<std::string> remote;
    std::optional<std::string> api_key;  // only read, to move a key out of an old file
    std::optional<std::string> protocol;
    std::optional<std::string> quic_url;
    std::optional<std::string> tunnel_quic_url;
    std::optional<std::string> tunnel_ibkr_host;
    bool operator==(const SavedSettings&) const = default;

    // $XDG_CONFIG_HOME (when absolute) or HOME/.config, then quorvane-gui/settings.json.
    static std::optional<std::filesystem::path> config_path();
    // Never fails: an absent, unreadable or malformed file gives no saved values.
    static SavedSettings load();
    Result<void> save() const;
};

// Replaces the file at `path` whole (a temporary beside it, renamed over it), mode 0600, creating
// its folder first.
Result<void> write_private_file(const std::filesystem::path& path, const std::string& text);
std::optional<std::string> read_file(const std::filesystem::path& path);

// One JSON value; text that is not JSON, or an object with a key given twice, is refused.
Result<nlohmann::json> parse_unique_keys(const std::string& text);

// The file's exact text (two-space indent, fixed key order, nulls, no final newline).
std::string serialize(const SavedSettings& s);
// Strict: any fault (wrong type, negative or fractional depth, duplicate key, trailing bytes,
// invalid UTF-8) gives nothing.
std::optional<SavedSettings> parse_settings(const std::string& text);

}  // namespace quorvane::gui
