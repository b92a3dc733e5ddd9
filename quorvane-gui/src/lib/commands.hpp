#pragma once
// The page's commands. Each replies with a JSON value (null for plain success) or an error text.
#include "app_state.hpp"
#include "shell.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string>

namespace quorvane::gui::commands {

using Reply = Result<Json>;
template <class T>
using Task = boost::asio::awaitable<T>;

Task<Reply> connect(AppHandle app, SharedState state, std::string symbol, std::uint64_t depth);
Task<Reply> disconnect(AppHandle app, SharedState state);
Task<Reply> set_depth(SharedState state, std::uint64_t depth);
Task<Reply> set_stats_visible(SharedState state, bool visible);
Task<Reply> set_always_on_top(AppHandle app, SharedState state, bool enabled);
Task<Reply> set_luld_enabled(AppHandle app, SharedState state, bool enabled);
Task<Reply> get_state(SharedState state);
Task<Reply> get_settings(SharedState state);
struct NewSettings {
    std::string remote, api_key, protocol, quic_url, tunnel_quic_url, tunnel_ibkr_host;
};
Task<Reply> save_settings(AppHandle app, SharedState state, NewSettings s);
Task<Reply> close_window(AppHandle app);
// The view settings: {"orderThreshold", "printThreshold", "staleAfterMs"}. Saving checks all
// three and stores nothing unless all are valid; a value in force is also in view.json.
Task<Reply> get_view_settings(SharedState state);
Task<Reply> save_view_settings(SharedState state, nlohmann::json args);
Json get_version();
// The desktop's file chooser for a recording: its path, or null when the user cancelled.
Task<Reply> choose_recording(AppHandle app);
// Keeps the window's place in view.json for the next start (not a page command: the shell calls
// it when the window has moved or been resized).
Task<void> remember_window(SharedState state, WindowPlace place);
// The page's quick changes to the view settings (the Heat box, the sound volume, the alerts):
// only the keys given are changed, each checked, and the file is written before they apply.
Task<Reply> update_view_settings(SharedState state, nlohmann::json args);
// The protocol a session runs for the setting's text ("ws", "quic" or "quic-tunnel"): the page
// shows what the back end will do rather than guess at its rule.
Json get_protocol(const std::string& setting);

// Trimmed of white space at both ends and upper-cased (ASCII).
std::string normalize_symbol(const std::string& raw);
// The depth floor: at least 10 levels.
std::uint64_t floor_depth(std::uint64_t depth);

}  // namespace quorvane::gui::commands
