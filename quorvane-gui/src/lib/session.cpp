/*
 * Starts and ends the window's session, with the shared state holding all that has to be found
 * again to stop it. A connect takes connect_lock, clears away the previous session, installs fresh
 * state and a stop signal, starts the feed, and only then announces itself and spawns the tasks
 * that forward the feed's channels. A replay goes through the same begin_session and
 * finish_connect with its own source. Teardown takes each stop sender and task handle out of its
 * field, signals, and waits for the tasks before clearing the figures they write.
 */
#include "session.hpp"

#include "quorvane/core/log.hpp"
#include "quorvane/net/url.hpp"
#include "quorvane/source/start_feed.hpp"
#include "replay.hpp"
#include "tasks.hpp"

namespace quorvane::gui {

namespace asio = boost::asio;

namespace {

spdlog::logger& gui_log() {
    static spdlog::logger& l = log::target("quorvane_gui::session");
    return l;
}

// Takes the handle out of its field, then aborts the task and waits for its end.
asio::awaitable<void> stop_task(rt::AsyncMutex<AppState::Task>& field) {
    std::optional<rt::TaskHandle> task;
    {
        auto g = co_await field.lock();
        // Taking the handle leaves the field empty, so a second stop finds nothing and does
        // nothing. The lock is released before the join, which may take a while.
        task = std::exchange(*g, std::nullopt);
    }
    // The field is already empty, so no later caller could find this task through it; the join has
    // to be done here.
    co_await rt::clear_cancellation();
    if (task) co_await task->abort_and_join();
}

// Stores a new task handle, replacing (not stopping) one still there.
asio::awaitable<void> put(rt::AsyncMutex<AppState::Task>& field, rt::TaskHandle task) {
    // finish_connect relies on disconnect_inner having emptied the field before, since a handle
    // still here would be overwritten.
    auto g = co_await field.lock();
    *g = std::move(task);
}

// The feed was told by the stop signal; what has not ended within the grace is ended.
asio::awaitable<void> stop_feed(SharedState state) {
    rt::TaskSet feed;
    {
        auto g = co_await state->feed_tasks.lock();
        feed = std::exchange(*g, rt::TaskSet{});
    }
    co_await rt::clear_cancellation();
    co_await feed.stop(kFeedStopGrace);
}

// Takes the sender out, so a session is signalled through it once; with no session there is
// nothing to send.
asio::awaitable<void> send_stop(rt::AsyncMutex<AppState::Stop>& field) {
    AppState::Stop tx;
    {
        auto g = co_await field.lock();
        tx = std::exchange(*g, std::nullopt);
    }
    if (tx) tx->send(true);
}

}  // namespace

std::string ws_url_with_key(const std::string& remote, const std::optional<std::string>& api_key) {
    if (!api_key) return remote;
    return append_api_key(remote, *api_key);
}

std::string session_title(const std::string& symbol) {
    return symbol + " — mwL2 v" + std::string(APP_VERSION);
}

std::string idle_title() {
    return "mwL2 v" + std::string(APP_VERSION);
}

// Expects the caller to hold connect_lock and to have run disconnect_inner; otherwise the old
// session's stop sender would be overwritten unused. The sender stays in the state and the caller
// gets the receiving end.
asio::awaitable<rt::StopSignal> begin_session(AppHandle app, SharedState state, L2Book book,
                                              MetricsTracker metrics, std::string symbol,
                                              std::optional<CompanyInfoPayload> company) {
    // A mark left by the previous session would ask for a frame that this one has not earned yet.
    state->depth_dirty.store(false);
    // Values are named before they are awaited on: GCC 12 destroys class temporaries inside
    // co_await expressions twice.
    co_await write(state->book, std::move(book));
    co_await write(state->metrics, std::move(metrics));
    std::optional<std::string> current(std::move(symbol));
    co_await write(state->symbol, std::move(current));
    co_await write(state->company_info, std::move(company));
    // No structured bindings in coroutines: GCC 12 can lose a value moved out of one.
    auto stop = rt::stop_signal(app->executor());
    rt::StopSignal stop_rx = std::move(stop.second);
    AppState::Stop stop_sender(std::move(stop.first));
    // From here request_stop can reach this session, even while its feed is still connecting.
    co_await write(state->shutdown_tx, std::move(stop_sender));
    co_return stop_rx;
}

// Gives an error when the feed does not start or a stop arrives meanwhile. What was stored by then
// stays in the state until the next disconnect_inner clears it.
asio::awaitable<Result<void>> connect_inner(AppHandle app, SharedState state, std::string symbol) {
    // Held to the end, so a second connect waits for this one. disconnect_inner does not take this
    // lock itself, which is why it can be called under it.
    auto connect_guard = co_await state->connect_lock.lock();
    co_await disconnect_inner(state);
    // Values are named before they are awaited on (see begin_session).
    L2Book fresh_book(symbol);
    MetricsTracker fresh_metrics;
    std::optional<CompanyInfoPayload> no_info;
    rt::StopSignal stop_rx = co_await begin_session(
        app, state, std::move(fresh_book), std::move(fresh_metrics), symbol, std::move(no_info));
    // A copy, so settings changed while the feed connects count from the next connect on.
    const AppSettings settings = co_await read(state->settings);
    const bool luld = co_await read(state->luld_enabled);

    const std::string& protocol = settings.protocol;
    const FeedProtocol feed_protocol = protocol_from_setting(protocol);
    // Only a warning; the session is started all the same.
    if (feed_protocol == FeedProtocol::QuicTunnel && state->recorder)
        gui_log().warn(
            "Recording covers the relay feeds only; this tunnel session is not recorded");
    source::FeedSettings feed;
    feed.symbol = symbol;
    feed.ws_url = ws_url_with_key(settings.remote, settings.api_key);
    feed.quic_url = settings.quic_url;
    feed.api_key = settings.api_key;
    feed.luld_enabled = luld;
    feed.tunnel_quic_url = settings.tunnel_quic_url;
    feed.tunnel_ibkr_host = settings.tunnel_ibkr_host;
    feed.recorder = state->recorder;
    feed.session_log = &gui_log();
    feed.link = std::make_shared<feed::LinkReport>();
    // Stored before the feed starts but opened only in finish_connect, so link news from the
    // connecting phase does not overtake the session's announcement.
    co_await write(state->link, feed.link);
    feed.health = std::make_shared<feed::BookHealthReport>(feed_protocol);
    co_await write(state->book_health, feed.health);
    // The feed watches the stop value; its tasks are the session's to end.
    const source::FeedExecutors executors{app->net_executor(), app->executor()};
    auto started = co_await source::start_feed(feed_protocol, std::move(feed), stop_rx, executors);
    // Stored before the error is looked at, so tasks begun by a failed start can still be found
    // and ended by stop_feed.
    co_await write(state->feed_tasks, std::move(started.tasks));
    if (started.error) co_return make_error(*started.error);
    // request_stop may have fired during the await above. Without this check a session the user
    // has ended would announce itself as connected.
    if (stop_rx.requested()) co_return make_error(std::string(kDisconnectedWhileConnecting));
    co_await finish_connect(app, state, symbol, protocol, std::move(stop_rx),
                            std::move(started.receivers));
    co_return Result<void>{};
}

// The common last step of a live connect and a replay. Each channel is moved into exactly one
// task, and all tasks but the LULD one get a copy of the same stop signal.
asio::awaitable<void> finish_connect(AppHandle app, SharedState state, std::string symbol,
                                     std::string protocol, rt::StopSignal stop, FeedReceivers rx) {
    // Set before the event below, so a state read prompted by it already finds the session
    // connected.
    co_await write(state->connected, true);
    const std::int32_t rows = co_await read(state->ibkr_rows);
    co_await write(state->session_protocol, std::optional<std::string>(protocol));
    app->emit("connection-status", to_json(ConnectionStatusPayload{true, symbol, rows, protocol}));
    if (auto w = app->window("main")) (void)w->set_title(session_title(symbol));
    // The link's state reaches the page after the session has announced itself, never before.
    if (auto link = co_await read(state->link)) {
        // The callback holds its own copy of the app handle because it stays in the link after
        // this coroutine has ended. A replay stores no link, so it skips this.
        link->open([app](const feed::LinkState& s) { app->emit("feed-link", to_json(s)); });
    }

    const auto ex = app->executor();
    auto depth = rt::TaskHandle::spawn(
        ex, ws_depth_background(app, state, std::move(rx.depth), stop), "depth task");
    co_await put(state->depth_task, std::move(depth));
    auto trades = rt::TaskHandle::spawn(
        ex, ws_trades_background(app, state, std::move(rx.trades), stop), "trades task");
    co_await put(state->trades_task, std::move(trades));
    auto volume = rt::TaskHandle::spawn(
        ex, ws_rtvolume_background(app, state, std::move(rx.volume), stop), "volume task");
    co_await put(state->volume_task, std::move(volume));
    auto info = rt::TaskHandle::spawn(
        ex, ws_info_background(app, state, std::move(rx.company), stop), "info task");
    co_await put(state->info_task, std::move(info));
    auto status = rt::TaskHandle::spawn(
        ex, ws_status_background(app, state, std::move(rx.status), stop), "status task");
    co_await put(state->status_task, std::move(status));
    // Unlike its neighbours this task gets no channel, only the state and the stop signal.
    auto health =
        rt::TaskHandle::spawn(ex, feed_health_background(app, state, stop), "feed-health task");
    co_await put(state->health_task, std::move(health));

    // A separate signal lets stop_luld_task end the price bands while the rest of the session runs
    // on.
    auto luld_stop = rt::stop_signal(ex);
    rt::StopSignal luld_rx = std::move(luld_stop.second);
    AppState::Stop luld_sender(std::move(luld_stop.first));
    // Stored before the task is spawned, so the task never runs without a sender that can stop it.
    co_await write(state->luld_shutdown_tx, std::move(luld_sender));
    auto luld = rt::TaskHandle::spawn(
        ex, luld_multiplexed_background(app, state, symbol, std::move(rx.luld), std::move(luld_rx)),
        "luld task");
    co_await put(state->luld_task, std::move(luld));
}

asio::awaitable<void> stop_luld_task(SharedState state) {
    co_await send_stop(state->luld_shutdown_tx);
    co_await stop_task(state->luld_task);
    // The task clears this flag at its own end, but an aborted one may not get that far, so it is
    // cleared again after the join.
    co_await write(state->luld_connected, false);
    gui_log().info("LULD WS disconnected");
}

// Signals without waiting for connect_lock, so it can interrupt a connect in progress. The sender
// stays in its field and no task is joined; that is left to disconnect_inner.
asio::awaitable<void> request_stop(SharedState state) {
    auto g = co_await state->shutdown_tx.lock();
    if (*g) (*g)->send(true);
}

// Its callers here hold connect_lock. With no session running it finds empty fields and only
// resets values. The book, symbol and company stay until begin_session replaces them.
asio::awaitable<void> disconnect_inner(SharedState state) {
    // The stopping feed's last words are not the next session's.
    if (auto link = co_await read(state->link)) link->close();
    co_await reset(state->link);
    co_await reset(state->book_health);
    co_await reset(state->replay);
    co_await reset(state->session_protocol);
    state->stale_since_ns.store(0);
    // Sent before any task is joined, so the forwarders and the feed wind down together while they
    // are waited for one by one.
    co_await send_stop(state->shutdown_tx);
    for (auto* task : {&state->depth_task, &state->trades_task, &state->volume_task,
                       &state->info_task, &state->status_task, &state->health_task}) {
        co_await stop_task(*task);
    }
    // Needs its own call because the signal above does not reach the LULD task.
    co_await stop_luld_task(state);
    co_await stop_feed(state);
    co_await write(state->connected, false);
    // Zeroed only after the volume task has been joined; earlier, an update in progress could
    // write the old session's figures over the zeros.
    co_await write(state->total_volume, 0.0);
    co_await write(state->vwap, 0.0);
}

}  // namespace quorvane::gui
