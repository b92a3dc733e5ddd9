/*
 * Sends GLib's structured log records to the program's loggers under their GLib domain, or "glib"
 * when they carry none.
 */
#include "glib_log.hpp"

#include "quorvane/core/log.hpp"

#include <glib.h>

#include <string>

namespace quorvane::gui {
namespace {

spdlog::level::level_enum level_of(GLogLevelFlags flags) {
    if (flags & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) return spdlog::level::err;
    if (flags & G_LOG_LEVEL_WARNING) return spdlog::level::warn;
    if (flags & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO)) return spdlog::level::info;
    return spdlog::level::debug;
}

GLogWriterOutput write_record(GLogLevelFlags flags, const GLogField* fields, gsize n, gpointer) {
    std::string domain = "glib";
    std::string message;
    for (gsize i = 0; i < n; ++i) {
        const std::string_view key = fields[i].key;
        // A negative length marks a NUL-terminated string.
        if (fields[i].length >= 0) continue;  // binary fields carry nothing readable
        const char* text = static_cast<const char*>(fields[i].value);
        if (key == "GLIB_DOMAIN") domain = text;
        if (key == "MESSAGE") message = text;
    }
    // The message is passed as an argument, so braces inside it are not read as format fields.
    log::target(domain).log(level_of(flags), "{}", message);
    return G_LOG_WRITER_HANDLED;
}

}  // namespace

void forward_glib_log() {
    // GLib accepts a writer function once per process, so this must not run twice.
    g_log_set_writer_func(write_record, nullptr, nullptr);
}

}  // namespace quorvane::gui
