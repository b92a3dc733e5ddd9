#include "page_origin.hpp"

#include "page_data.hpp"

#include "quorvane/core/text.hpp"

#include <nlohmann/json.hpp>

namespace quorvane::gui::page {

bool is_own_uri(std::string_view uri) {
    // The slash after the host is part of the test; without it a longer host name beginning with
    // "app" would match too.
    constexpr std::string_view kPrefix = "quorvane://app/";
    return uri.substr(0, kPrefix.size()) == kPrefix;
}

std::optional<Asset> find_asset(std::string_view path) {
    if (path == "/index.html") return Asset{"text/html; charset=utf-8", index_document()};
    if (path == "/styles.css") return Asset{"text/css; charset=utf-8", style_sheet()};
    if (!path.starts_with('/')) return std::nullopt;
    for (const auto& script : scripts())
        if (path.substr(1) == script.name)
            return Asset{"text/javascript; charset=utf-8", script.body};
    return std::nullopt;
}

std::string delivery_script(const std::vector<QueuedEvent>& batch) {
    std::string script = "window.__QUORVANE__&&window.__QUORVANE__.deliver([";
    bool first = true;
    for (const auto& e : batch) {
        if (!first) script += ',';
        first = false;
        script += '[';
        script +=
            nlohmann::json(e.name).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        script += ',';
        // Payloads are JSON text already, and JSON text is a JavaScript expression. One payload
        // with a byte that is not UTF-8 would make the whole batch's script fail: every later
        // frame too, while the bad text stays in the book.
        if (e.payload_json.empty()) {
            script += "null";
        } else if (valid_utf8(e.payload_json)) {
            script += e.payload_json;
        } else {
            script += clean_text(e.payload_json);
        }
        script += ']';
    }
    script += "]);";
    return script;
}

}  // namespace quorvane::gui::page
