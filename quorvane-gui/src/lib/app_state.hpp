#pragma once
// The one shared state of the back end. Every field has its own asynchronous lock (only
// depth_dirty is a bare atomic); code that needs several of symbol, connected, depth, ibkr_rows,
// company_info, stats_visible and always_on_top at once takes them in that order.
#include "payloads.hpp"
#include "quorvane/core/book.hpp"
#include "quorvane/core/metrics.hpp"
#include "quorvane/feed/recorder.hpp"
#include "quorvane/rt/mutex.hpp"
#include "quorvane/rt/stop.hpp"
#include "quorvane/rt/task.hpp"
#include "quorvane/rt/task_set.hpp"
#include "quorvane/version.hpp"
#include "view_settings.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace quorvane::gui {

inline constexpr std::string_view APP_VERSION = version::BUILD;

// The connection settings in force. The API key lives only here, in the secret store and on the
// command line; it is never logged.
struct AppSettings {
    std::string remote;
    std::optional<std::string> api_key;
    std::string protocol;
    std::string quic_url;
    std::string tunnel_quic_url;
    std::string tunnel_ibkr_host;
    bool operator==(const AppSettings&) const = default;
};

// Values the state starts with (from the command line and the saved settings).
struct InitialState {
    AppSettings settings;
    std::uint64_t depth = 10;
    std::int32_t ibkr_rows = 10;
    bool luld_enabled = false;
    ViewSettings view;
    feed::RecorderPtr recorder;  // --record: every relay session of the run appends to it
    bool needs_setup = false;    // no saved settings and no key: the page asks for them
    std::optional<std::uint64_t> stale_override;  // --stale-after-ms
    std::optional<std::string> replay;            // --replay: a recording to open at start
    double replay_speed = 1.0;
};

struct ReplayRun;  // replay.hpp

struct AppState {
    template <class T>
    using Locked = rt::AsyncMutex<T>;
    using Stop = std::optional<rt::StopSender>;
    using Task = std::optional<rt::TaskHandle>;

    AppState(rt::Executor ex, InitialState init);

    Locked<std::optional<std::string>> symbol;
    Locked<MetricsTracker> metrics;
    Locked<bool> connected;
    Locked<std::optional<CompanyInfoPayload>> company_info;
    Locked<std::int32_t> ibkr_rows;
    Locked<std::uint64_t> depth;
    Locked<Stop> shutdown_tx;
    Locked<Task> depth_task, trades_task, volume_task, info_task, status_task;
    Locked<double> total_volume;
    Locked<double> vwap;
    Locked<bool> stats_visible;
    Locked<bool> always_on_top;
    Locked<bool> luld_enabled;
    Locked<bool> luld_connected;
    Locked<Stop> luld_shutdown_tx;
    Locked<Task> luld_task;
    Locked<L2Book> book;
    Locked<std::monostate> connect_lock;
    Locked<AppSettings> settings;
    std::atomic<bool> depth_dirty{false};

    // Beyond the fields above: the view settings in force, the feed-health task of the session,
    // and when the session last delivered a record on any channel (steady clock, nanoseconds),
    // stamped lock-free by the session tasks.
    Locked<ViewSettings> view;
    Locked<Task> health_task;
    // Every task the session's feed started (the client, or the tunnel and the broker side), and
    // where the feed reports its link ("feed-link").
    Locked<rt::TaskSet> feed_tasks;
    Locked<feed::LinkReportPtr> link;
    // Whether the session's book may be wrong (a relay feed's lost updates), with every frame.
    Locked<feed::BookHealthPtr> book_health;
    const bool needs_setup;
    // The recording being replayed, when the session is a replay.
    Locked<std::shared_ptr<ReplayRun>> replay;
    // The running session's protocol, as its "connection-status" named it (a reloaded page
    // names the session by the same rule).
    Locked<std::optional<std::string>> session_protocol;
    // --stale-after-ms: the quiet time for this run, over the saved one, until the user saves one.
    Locked<std::optional<std::uint64_t>> stale_override;
    // When the stale-feed warning went up (its quiet spell's start, steady ns); 0 while down.
    std::atomic<std::int64_t> stale_since_ns{0};
    std::atomic<std::int64_t> last_record_ns{0};
    const feed::RecorderPtr recorder;

    void note_record() noexcept;
    static std::int64_t now_ns() noexcept;
};

using SharedState = std::shared_ptr<AppState>;

// One field read or written under its own lock, for the many places that need nothing more.
template <class T>
boost::asio::awaitable<T> read(rt::AsyncMutex<T>& field) {
    auto g = co_await field.lock();
    co_return *g;
}

template <class T, class V>
boost::asio::awaitable<void> write(rt::AsyncMutex<T>& field, V value) {
    auto g = co_await field.lock();
    *g = std::move(value);
}

// The field back to an empty value (made in the callee: no temporary in the caller's co_await).
template <class T>
boost::asio::awaitable<void> reset(rt::AsyncMutex<T>& field) {
    auto g = co_await field.lock();
    *g = T{};
}

}  // namespace quorvane::gui
