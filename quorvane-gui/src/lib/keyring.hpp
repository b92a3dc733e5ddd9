#pragma once
// The API key in the desktop secret store (freedesktop Secret Service), entry
// service "marlowick-quorvane-gui", user "api-key".
#include "quorvane/core/result.hpp"

#include <optional>
#include <string>

namespace quorvane::gui::keyring {

inline constexpr const char* SERVICE = "marlowick-quorvane-gui";
inline constexpr const char* USER = "api-key";

// The stored key; an error when there is none or no secret store answers.
Result<std::string> get();
// Stores the key; an error when the secret store refuses it.
Result<void> set(const std::string& key);
Result<void> remove();

}  // namespace quorvane::gui::keyring

namespace quorvane::gui {
// Stores the key and reports nothing to the user (the outcome is for callers that must not lose
// the key when the store refuses it).
Result<void> keyring_set(const std::string& key);
}  // namespace quorvane::gui
