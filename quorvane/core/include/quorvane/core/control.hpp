#pragma once
// The relay's JSON control messages: what the client sends (auth, subscribe, pong) and how the
// relay's text frames are told apart.
#include "quorvane/core/text.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace quorvane {

// Compact JSON control object: {"action":<action>} or {"action":<action>,"<name>":<value>}.
std::string control_json(
    std::string_view action,
    std::optional<std::pair<std::string_view, std::string_view>> member = std::nullopt);

enum class RelayTextKind { KeepAlive, Status, Other, NotJson };
RelayTextKind relay_text_kind(std::string_view text);

}  // namespace quorvane
