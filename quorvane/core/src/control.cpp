/*
 * Builds one- or two-member JSON action objects and sorts received text by its "type" member, with
 * malformed text changing the result rather than raising an exception.
 */
#include "quorvane/core/control.hpp"

#include <nlohmann/json.hpp>

namespace quorvane {

std::string control_json(std::string_view action,
                         std::optional<std::pair<std::string_view, std::string_view>> member) {
    // The ordered object keeps insertion order, so "action" comes first in the output.
    nlohmann::ordered_json obj;
    obj["action"] = action;
    if (member) obj[std::string(member->first)] = member->second;
    // Invalid UTF-8 in a symbol or key is replaced rather than thrown: building cannot fail.
    return obj.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

RelayTextKind relay_text_kind(std::string_view text) {
    auto value = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    // Only text that fails to parse is NotJson; valid JSON such as `[]` or `{"type":5}` is Other.
    if (value.is_discarded()) return RelayTextKind::NotJson;
    if (!value.is_object()) return RelayTextKind::Other;
    auto it = value.find("type");
    if (it == value.end() || !it->is_string()) return RelayTextKind::Other;
    const auto& type = it->get_ref<const std::string&>();
    if (type == "Ping") return RelayTextKind::KeepAlive;
    if (type == "Status") return RelayTextKind::Status;
    return RelayTextKind::Other;
}

}  // namespace quorvane
