#include "commands.hpp"

#include "keyring.hpp"
#include "replay.hpp"
#include "session.hpp"
#include "settings.hpp"

#include "quorvane/core/log.hpp"

namespace quorvane::gui::commands {

namespace asio = boost::asio;

namespace {

spdlog::logger& cmd_log() {
    static spdlog::logger& l = log::target("quorvane_gui::commands");
    return l;
}

Reply ok() {
    return Json(nullptr);
}

// A running session picks up a changed setting by starting again.
Task<Result<void>> reconnect_if_connected(AppHandle app, SharedState state) {
    // No symbol or no live connection means nothing to restart, which counts as success. Each read
    // has released its lock by the time connect_inner runs.
    const std::optional<std::string> symbol = co_await read(state->symbol);
    if (!symbol) co_return Result<void>{};
    const bool connected = co_await read(state->connected);
    if (!connected) co_return Result<void>{};
    const std::string name = *symbol;
    co_return co_await connect_inner(app, state, name);
}

}  // namespace

// " brk.b\n" becomes "BRK.B"; text of nothing but white space becomes empty, which connect
// refuses.
std::string normalize_symbol(const std::string& raw) {
    const auto first = raw.find_first_not_of(" \t\n\r\f\v");
    if (first == std::string::npos) return {};
    const auto last = raw.find_last_not_of(" \t\n\r\f\v");
    std::string s = raw.substr(first, last - first + 1);
    for (auto& c : s) {
        // Only a to z are shifted, so digits, punctuation and bytes outside ASCII pass through
        // unchanged, whatever the locale.
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return s;
}

std::uint64_t floor_depth(std::uint64_t depth) {
    return depth > 10 ? depth : 10;
}

Task<Reply> connect(AppHandle app, SharedState state, std::string symbol, std::uint64_t depth) {
    const std::string name = normalize_symbol(symbol);
    if (name.empty()) co_return make_error("Symbol cannot be empty");
    // The depth is in place before the session starts, and it stays even if connecting fails.
    // Unlike set_depth, this does not save it.
    co_await write(state->depth, floor_depth(depth));
    auto r = co_await connect_inner(app, state, name);
    if (!r) co_return r.error();
    co_return ok();
}

Task<Reply> disconnect(AppHandle app, SharedState state) {
    // A connect still under way ends at the stop; its end is awaited (through the lock it holds)
    // so that its late result can never show a session the user has just ended.
    co_await request_stop(state);
    {
        auto serialised = co_await state->connect_lock.lock();
        co_await disconnect_inner(state);
    }
    ConnectionStatusPayload p;
    p.symbol = co_await read(state->symbol);
    p.ibkr_rows = co_await read(state->ibkr_rows);
    app->emit("connection-status", to_json(p));
    if (auto w = app->window("main")) (void)w->set_title(idle_title());
    co_return ok();
}

Task<Reply> set_depth(SharedState state, std::uint64_t depth) {
    const std::uint64_t d = floor_depth(depth);
    co_await write(state->depth, d);
    state->depth_dirty.store(true);
    (void)SavedSettings::update([d](SavedSettings& saved) { saved.depth = d; });
    co_return ok();
}

Task<Reply> set_stats_visible(SharedState state, bool visible) {
    co_await write(state->stats_visible, visible);
    co_return ok();
}

Task<Reply> set_always_on_top(AppHandle app, SharedState state, bool enabled) {
    co_await write(state->always_on_top, enabled);
    auto w = app->window("main");
    if (!w) co_return make_error("window not found");
    auto r = w->set_always_on_top(enabled);
    if (!r) co_return r.error();
    co_return ok();
}

Task<Reply> set_luld_enabled(AppHandle app, SharedState state, bool enabled) {
    co_await write(state->luld_enabled, enabled);
    auto r = co_await reconnect_if_connected(app, state);
    if (!r) co_return r.error();
    // Sent after the restart step, and also when no session was running, so the page shows LULD as
    // off either way.
    if (!enabled) app->emit("luld-connection-status", luld_connection_status(false));
    co_return ok();
}

Task<Reply> get_state(SharedState state) {
    // The fixed order of the seven locks; all are held while the copy is made.
    auto symbol = co_await state->symbol.lock();
    auto connected = co_await state->connected.lock();
    auto depth = co_await state->depth.lock();
    auto rows = co_await state->ibkr_rows.lock();
    auto info = co_await state->company_info.lock();
    auto stats = co_await state->stats_visible.lock();
    auto on_top = co_await state->always_on_top.lock();
    StatePayload p;
    p.symbol = *symbol;
    p.connected = *connected;
    p.depth = *depth;
    p.ibkr_rows = *rows;
    p.company_info = *info;
    p.stats_visible = *stats;
    p.always_on_top = *on_top;
    on_top.unlock();
    stats.unlock();
    info.unlock();
    rows.unlock();
    depth.unlock();
    connected.unlock();
    symbol.unlock();
    if (p.connected) {
        if (auto link = co_await read(state->link)) p.feed_link = link->last();
        if (auto health = co_await read(state->book_health)) {
            if (auto v = view_of(*health); !v.health.verified) p.book_health = std::move(v);
        }
        p.protocol = co_await read(state->session_protocol);
    }
    p.needs_setup = state->needs_setup;
    if (const auto since = state->stale_since_ns.load(); since != 0) {
        p.stale = true;
        p.quiet_ms = (AppState::now_ns() - since) / 1'000'000;
    }
    if (auto run = co_await read(state->replay)) p.replay = replay_payload(*run);
    if (state->recorder)
        p.recording = recording_status(state->recorder->path(), state->recorder->failure());
    co_return to_json(p);
}

Task<Reply> get_view_settings(SharedState state) {
    const ViewSettings v = co_await read(state->view);
    co_return Json(view_payload(v));
}

Task<Reply> save_view_settings(SharedState state, nlohmann::json args) {
    // Held through the write, so that the window's place, saved beside, is never lost to a race.
    auto view = co_await state->view.lock();
    auto v = view_from_page(args, *view);
    if (!v) co_return v.error();
    // The file first: a value that cannot be kept is not put in force either.
    if (auto saved = v->save(); !saved) co_return saved.error();
    *view = *v;
    view.unlock();
    // The user's own choice now: the command line's quiet time was for the run until then.
    co_await write(state->stale_override, std::optional<std::uint64_t>{});
    co_return Json(nullptr);
}

Task<Reply> update_view_settings(SharedState state, nlohmann::json args) {
    auto view = co_await state->view.lock();
    auto v = view_update_from_page(args, *view);
    if (!v) co_return v.error();
    if (auto saved = v->save(); !saved) co_return saved.error();
    *view = *v;
    co_return Json(nullptr);
}

Task<void> remember_window(SharedState state, WindowPlace place) {
    auto view = co_await state->view.lock();
    if (view->window == place) co_return;
    view->window = place;
    // Where the window is matters less than what the user set: a failure is logged only.
    if (auto saved = view->save(); !saved)
        cmd_log().warn("The window's place could not be saved: {}", saved.error().text);
}

Task<Reply> get_settings(SharedState state) {
    const AppSettings s = co_await read(state->settings);
    // A missing key is shown as empty text, and save_settings turns empty text back into a missing
    // key.
    co_return to_json(SettingsPayload{s.remote, s.api_key.value_or(""), s.protocol, s.quic_url,
                                      s.tunnel_quic_url, s.tunnel_ibkr_host});
}

Task<Reply> save_settings(AppHandle app, SharedState state, NewSettings n) {
    std::optional<std::string> key;
    if (!n.api_key.empty()) key = n.api_key;
    AppSettings fresh{n.remote, key, n.protocol, n.quic_url, n.tunnel_quic_url, n.tunnel_ibkr_host};
    co_await write(state->settings, std::move(fresh));
    // A key the secret store refuses is still in force for this run, and the user is told that
    // it will not be there next time. (Removing a key from a store that cannot be reached leaves
    // nothing behind to come back.)
    std::optional<std::string> keyring_error;
    if (key) {
        if (auto stored = keyring::set(*key); !stored) keyring_error = stored.error().text;
    } else {
        (void)keyring::remove();
    }
    auto stored = SavedSettings::update([&n](SavedSettings& saved) {
        saved.remote = n.remote;
        saved.protocol = n.protocol;
        saved.quic_url = n.quic_url;
        saved.tunnel_quic_url = n.tunnel_quic_url;
        saved.tunnel_ibkr_host = n.tunnel_ibkr_host;
        saved.api_key.reset();
    });
    if (!stored) co_return stored.error();
    auto r = co_await reconnect_if_connected(app, state);
    if (!r) co_return r.error();
    if (keyring_error) {
        cmd_log().warn("The API key could not be stored in the secret store: {}", *keyring_error);
        co_return Json{{"keyring_error", *keyring_error}};
    }
    co_return ok();
}

Task<Reply> close_window(AppHandle app) {
    auto w = app->window("main");
    if (!w) co_return make_error("window not found");
    auto r = w->close();
    if (!r) co_return r.error();
    co_return ok();
}

Task<Reply> choose_recording(AppHandle app) {
    auto chosen = rt::channel<Result<std::optional<std::string>>>(app->executor(), 1);
    app->choose_file("Open recording",
                     [tx = std::move(chosen.first)](Result<std::optional<std::string>> r) mutable {
                         tx.try_send(std::move(r));
                     });
    auto got = co_await chosen.second.recv();
    if (!got) co_return make_error("the file chooser went away");
    if (!*got) co_return got->error();
    co_return **got ? Json(***got) : Json(nullptr);
}

Json get_version() {
    return Json(std::string(APP_VERSION));
}

Json get_protocol(const std::string& setting) {
    return Json(std::string(protocol_name(protocol_from_setting(setting))));
}

}  // namespace quorvane::gui::commands
