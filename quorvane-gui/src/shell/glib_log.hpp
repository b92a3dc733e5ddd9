#pragma once
// GTK, GLib and WebKit log through GLib; their records go to the program's own log lines.
namespace quorvane::gui {
void forward_glib_log();
}
