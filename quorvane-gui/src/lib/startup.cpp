/*
 * Gathers the command line, the saved settings and the stored key into one InitialState, builds
 * the running state from it, and takes that state down again at the end. The calls depend on each
 * other in order: prepare yields the Startup whose init goes to setup, and the Setup it returns is
 * what teardown needs, with the runtime's threads still running. When teardown gives false,
 * exit_abandoning is the way out. A bad option or a recorder that cannot open is reported and does
 * not prevent the start.
 */
#include "startup.hpp"

#include "commands.hpp"
#include "keyring.hpp"
#include "quorvane/core/log.hpp"
#include "quorvane/core/protocol.hpp"
#include "quorvane/core/text.hpp"
#include "quorvane/net/url.hpp"
#include "replay.hpp"
#include "session.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <fmt/ranges.h>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

namespace quorvane::gui {

namespace asio = boost::asio;

namespace {

spdlog::logger& gui_log() {
    static spdlog::logger& l = log::target("quorvane_gui");
    return l;
}

// The arguments are taken by value because the coroutine runs on after setup has returned, when
// references to setup's locals would dangle. The task returns nothing, so a failed connection is
// reported in the log here.
asio::awaitable<void> auto_connect(AppHandle app, SharedState state, std::string symbol) {
    auto r = co_await connect_inner(app, state, symbol);
    if (!r) gui_log().error("Auto-connect failed: {}", r.error().text);
}

asio::awaitable<void> auto_replay(AppHandle app, SharedState state, std::string path,
                                  std::optional<std::string> symbol, double speed) {
    auto r = co_await open_recording(app, state, path, std::move(symbol), speed);
    if (!r) gui_log().error("Replay failed: {}", r.error().text);
}

// Said once at start, so that nothing the command line asked for is dropped in silence: options
// this program ignores, a protocol it runs as another, saved values that replace options.
void tell_about_the_command_line(const config::Args& args, const SavedSettings& saved,
                                 const InitialState& init, const config::CliTexts& texts) {
    if (const auto ignored = config::named_unused(args, texts); !ignored.empty()) {
        gui_log().warn("{}: {}; ignored", fmt::join(ignored, ", "), texts.unused_mark);
    }
    std::vector<std::string> replaced;
    // Notes a replacement only when a value was saved, the option was really named on the command
    // line, and the two differ. With depth 20 saved and --depth 10 given the entry reads "depth 20
    // for --depth 10"; with --depth 20, or without --depth, nothing is noted.
    auto saved_over = [&](const char* key, const char* option, const auto& value,
                          const auto& given, auto shown) {
        if (value && args.named.has(option) && *value != given)
            replaced.push_back(fmt::format("{} {} for {} {}", key, shown(*value), option,
                                           shown(given)));
    };
    // Addresses go through strip_query before they are shown, both the saved one and the given
    // one, because this text ends up in the log.
    const auto url = [](const std::string& u) { return "\"" + strip_query(u) + "\""; };
    const auto text = [](const std::string& t) { return "\"" + t + "\""; };
    const auto number = [](std::uint64_t n) { return std::to_string(n); };
    saved_over("remote", "--remote", saved.remote, args.remote, url);
    saved_over("protocol", "--protocol", saved.protocol, args.protocol, text);
    saved_over("quic_url", "--quic-url", saved.quic_url, args.quic_url, url);
    saved_over("tunnel_quic_url", "--tunnel-quic-url", saved.tunnel_quic_url,
               args.tunnel_quic_url, url);
    saved_over("depth", "--depth", saved.depth, args.depth, number);
    if (!replaced.empty()) {
        gui_log().info("Saved settings replace command-line options: {} (the settings dialog "
                       "changes them)",
                       fmt::join(replaced, "; "));
    }
    // Judged on the merged settings, so a protocol that came from the saved file is reported just
    // like one typed as an option. The setting itself is left unchanged.
    const std::string& protocol = init.settings.protocol;
    if (!protocol_from_name(protocol)) {
        if (protocol == "direct") {
            gui_log().warn("Protocol \"direct\" runs as \"ws\" (the relay over WebSocket): this "
                           "program has no direct connection to the broker");
        } else {
            gui_log().warn("Protocol \"{}\" is not one of \"ws\", \"quic\", \"quic-tunnel\"; "
                           "it runs as \"ws\" (the relay over WebSocket)",
                           log_text(protocol));
        }
    }
}

}  // namespace

// value_or looks only at whether a saved value is present, so a present one wins whatever it
// holds. ibkr_rows and luld_enabled come from the arguments alone. prepare fills in the rest
// afterwards: needs_setup, the view, the replay and the recorder.
InitialState initial_state(const config::Args& args, const SavedSettings& saved,
                           std::optional<std::string> api_key) {
    InitialState init;
    init.settings.remote = saved.remote.value_or(args.remote);
    init.settings.api_key = std::move(api_key);
    init.settings.protocol = saved.protocol.value_or(args.protocol);
    init.settings.quic_url = saved.quic_url.value_or(args.quic_url);
    init.settings.tunnel_quic_url = saved.tunnel_quic_url.value_or(args.tunnel_quic_url);
    init.settings.tunnel_ibkr_host = saved.tunnel_ibkr_host.value_or("");
    init.depth = saved.depth.value_or(args.depth);
    init.ibkr_rows = args.ibkr_rows;
    init.luld_enabled = args.luld_enabled;
    return init;
}

std::variant<Startup, config::ParseExit> prepare(int argc, const char* const* argv,
                                                 const config::CliTexts& texts) {
    auto parsed = config::parse_args(argc, argv, texts);
    // Help and version leave here, before the settings or the key store are touched.
    if (auto* exit = std::get_if<config::ParseExit>(&parsed)) return *exit;
    // Only a complete parse replaces the defaults, so after an error no half-read options survive.
    config::Args args = config::Args::defaults();
    if (auto* a = std::get_if<config::Args>(&parsed)) args = *a;
    // The whole command line falls back to the defaults; the user hears why, once.
    if (auto* bad = std::get_if<config::ParseError>(&parsed)) {
        std::fprintf(stderr, "%s: %s; the command line is ignored and the defaults are used\n",
                     config::CLI_NAME, bad->text.c_str());
    }
    const SavedSettings saved = SavedSettings::load();
    std::optional<std::string> key = args.api_key;
    if (auto stored = keyring::get()) key = *stored;
    // A replay needs nothing of the relay: no reason to ask for it then.
    const bool needs_setup = saved == SavedSettings{} && !key && !args.replay;
    // The key is moved away here, which is why needs_setup had to look at it first.
    InitialState init = initial_state(args, saved, std::move(key));
    init.needs_setup = needs_setup;
    tell_about_the_command_line(args, saved, init, texts);
    init.view = ViewSettings::load();
    // For this run only: the saved value stays what the dialog shows and saves.
    init.stale_override = args.stale_after_ms;
    init.replay = args.replay;
    init.replay_speed = args.replay_speed;
    if (args.record) {
        // A recording that cannot be made is reported and the viewer runs without it.
        auto recorder = feed::Recorder::open(*args.record);
        if (recorder) {
            init.recorder = std::move(*recorder);
        } else {
            gui_log().error("{}", recorder.error().text);
        }
    }
    // The arguments are moved last: what init needs of them has been copied by now.
    return Startup{std::move(args), std::move(init)};
}

Setup setup(AppHandle app, InitialState init, const std::optional<std::string>& symbol) {
    Setup out;
    // Copied out first, because init is moved into the state below and must not be read after
    // that.
    const auto replay = init.replay;
    const double speed = init.replay_speed;
    out.state = std::make_shared<AppState>(app->executor(), std::move(init));
    if (const auto& recorder = out.state->recorder) {
        // A recording that stops (a full disk) says so on the page, not only in the log. The
        // recorder may outlive the window: it holds the shell weakly.
        std::weak_ptr<Shell> shell = app;
        // The path is captured as a copy, so the callback can name the recording without reaching
        // back to the recorder. Once the shell is gone the lock gives null and nothing is emitted.
        recorder->on_failure([shell, path = recorder->path()](const std::string& failure) {
            if (auto s = shell.lock()) s->emit("recording-status", recording_status(path, failure));
        });
    }
    // A replay takes precedence: when both a recording and a symbol are given, no live connection
    // is started.
    if (replay) {
        // A recording instead of a live feed; a symbol names the session of it to play.
        std::optional<std::string> wanted;
        if (symbol) wanted = commands::normalize_symbol(*symbol);
        out.auto_connect = rt::TaskHandle::spawn(
            app->executor(), auto_replay(app, out.state, *replay, wanted, speed), "auto-replay");
    } else if (symbol) {
        const std::string name = commands::normalize_symbol(*symbol);
        // A symbol that normalizes to nothing leaves auto_connect unset, and teardown then has no
        // task to wait for.
        if (!name.empty()) {
            out.auto_connect = rt::TaskHandle::spawn(
                app->executor(), auto_connect(app, out.state, name), "auto-connect");
        }
    }
    return out;
}

bool teardown(rt::Executor ex, Setup& setup, Dispatcher& dispatcher) {
    // Each of the three waits below has its own limit, so a teardown in which everything hangs
    // takes about 9 seconds, not 3.
    constexpr auto kLimit = std::chrono::seconds(3);
    bool clean = dispatcher.stop(kLimit).empty();
    // Asked to stop before the session is taken down, so that the two do not work against each
    // other. The abort is only a request; the loop further down waits for the task to finish.
    if (setup.auto_connect) setup.auto_connect->abort();
    // The coroutine runs on the executor's threads while this thread blocks, so the runtime must
    // still be up. A future from use_future does not wait in its destructor, unlike one from
    // std::async, so giving up after the limit really does leave.
    auto stopped =
        asio::co_spawn(asio::make_strand(ex), disconnect_inner(setup.state), asio::use_future);
    if (stopped.wait_for(kLimit) != std::future_status::ready) {
        log::target("quorvane_gui").warn("The session did not stop in time; leaving it");
        clean = false;
    }
    // What the run recorded is on disk before the process ends, however it ends.
    if (setup.state->recorder) setup.state->recorder->flush();
    if (setup.auto_connect) {
        const auto deadline = std::chrono::steady_clock::now() + kLimit;
        while (!setup.auto_connect->is_finished() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // Asked once more rather than inferred from the loop, which also ends when the deadline
        // passes.
        clean = clean && setup.auto_connect->is_finished();
    }
    return clean;
}

void exit_abandoning(int code) {
    // _Exit runs no destructors or atexit handlers and need not flush the C streams, so the
    // loggers and both streams are flushed by hand first.
    spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& l) { l->flush(); });
    std::fflush(stdout);
    std::fflush(stderr);
    // A normal exit would destroy static objects that the abandoned threads may still be using.
    std::_Exit(code);
}

}  // namespace quorvane::gui
