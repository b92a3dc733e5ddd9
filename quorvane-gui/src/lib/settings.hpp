#pragma once
// The settings file: connection settings and the last depth survive a restart. The API key is
// never written to it (it lives in the secret store).
#include "quorvane/core/result.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <mutex>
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
    // Never fails: an absent, unreadable or malformed file gives no saved values. A file that is
    // there but gives nothing is kept aside first (kept_aside), so that no save replaces it.
    static SavedSettings load();
    Result<void> save() const;
    // Loads, changes and saves the file as one step: of two updates at once, neither is lost.
    template <class Change>
    static Result<void> update(Change&& change);

  private:
    static SavedSettings load_locked();
    Result<void> save_locked() const;
    static std::mutex& file_mutex();
};

// The settings' folder locked (flock) while it lives, so that a save of another process of ours
// waits too; nothing when the folder is not there yet.
class FolderLock {
  public:
    explicit FolderLock(const std::optional<std::filesystem::path>& file);
    ~FolderLock();
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;

  private:
    int fd_ = -1;
};

template <class Change>
Result<void> SavedSettings::update(Change&& change) {
    std::lock_guard lock(file_mutex());
    const FolderLock folder(config_path());
    SavedSettings s = load_locked();
    change(s);
    return s.save_locked();
}

// Replaces the file at `path` whole, mode 0600, creating its folder first: written under a name
// of its own beside it, flushed to the disk, renamed over it, and the folder flushed, so that a
// crash at any moment leaves the old file or the new one, and two writers never share a
// temporary file.
Result<void> write_private_file(const std::filesystem::path& path, const std::string& text);
std::optional<std::string> read_file(const std::filesystem::path& path);

// A settings file that cannot be used is moved aside as NAME.bad-YYYYMMDD-HHMMSS and named in
// one warning ("... kept as ..."), so that the next save does not silently replace what the user
// had. Returns where it went (nothing when it could not be moved, which is said too).
std::optional<std::filesystem::path> keep_aside(const std::filesystem::path& path,
                                                const std::string& why);
// Whether a file of this name has been kept aside before.
bool has_kept_aside(const std::filesystem::path& path);

// One JSON value; text that is not JSON, or an object with a key given twice, is refused.
Result<nlohmann::json> parse_unique_keys(const std::string& text);

// The file's exact text (two-space indent, fixed key order, nulls, no final newline).
std::string serialize(const SavedSettings& s);
// Strict: any fault (wrong type, negative or fractional depth, duplicate key, trailing bytes,
// invalid UTF-8) gives nothing.
std::optional<SavedSettings> parse_settings(const std::string& text);

}  // namespace quorvane::gui
