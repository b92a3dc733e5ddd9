/*
 * Checks a command name and its JSON arguments against a fixed table, then runs the matching
 * handler as a task and passes its result to the caller's callback. A call goes through dispatch,
 * which looks up the Command and tests the arguments against its Param list; run_command then
 * starts the handler and run_and_reply waits for it and answers. Refusals are answered inside
 * dispatch itself, before a task exists. The table does not change once built, and the
 * Dispatcher's task set holds the started commands so that stop can end them.
 */
#include "dispatcher.hpp"

#include "commands.hpp"
#include "quorvane/core/log.hpp"
#include "quorvane/core/text.hpp"
#include "replay.hpp"

#include <fmt/ranges.h>

#include <map>
#include <thread>

namespace quorvane::gui {

namespace asio = boost::asio;

namespace {

enum class Kind { String, UInt, Bool, Number, Object };

// The table fills this by position, so the order of the fields matters; an entry that leaves out
// the third value is a required parameter.
struct Param {
    const char* key;  // as the page sends it (camelCase)
    Kind kind;
    bool optional = false;  // may be left out (or null); never of another kind
};

const char* kind_text(Kind k) {
    switch (k) {
        case Kind::String:
            return "a string";
        case Kind::UInt:
            return "an unsigned integer";
        case Kind::Bool:
            return "a boolean";
        case Kind::Number:
            return "a number";
        case Kind::Object:
            return "an object";
    }
    return "";
}

bool has_kind(const nlohmann::json& v, Kind k) {
    switch (k) {
        case Kind::String:
            return v.is_string();
        case Kind::UInt:
            // True only for a value stored as unsigned, as the JSON parser does for a plain 5; -5
            // and 5.0 are refused. A value built in C++ from a signed int is refused too, even
            // when positive.
            return v.is_number_unsigned();
        case Kind::Bool:
            return v.is_boolean();
        case Kind::Number:
            return v.is_number();
        case Kind::Object:
            return v.is_object();
    }
    return false;
}

using Runner =
    std::function<asio::awaitable<CommandReply>(AppHandle, SharedState, const nlohmann::json&)>;

// dispatch checks params before run is called, so run may read the required keys without testing
// for them. A key that is not listed is not refused; it reaches run unchecked.
struct Command {
    std::vector<Param> params;
    Runner run;
};

// Throws when the key is absent or not a string, so use it only for keys declared as required
// strings.
std::string str(const nlohmann::json& a, const char* k) {
    return a.at(k).get<std::string>();
}

const std::map<std::string, Command>& table() {
    using namespace commands;
    // Built on the first call, under the language's guarantee for static locals, and const from
    // then on, so lookups from several threads need no lock.
    static const std::map<std::string, Command> t = {
        {"connect",
         {{{"symbol", Kind::String}, {"depth", Kind::UInt}},
          [](AppHandle app, SharedState s, const nlohmann::json& a) {
              return connect(app, s, str(a, "symbol"), a.at("depth").get<std::uint64_t>());
          }}},
        {"disconnect",
         {{},
          [](AppHandle app, SharedState s, const nlohmann::json&) { return disconnect(app, s); }}},
        {"set_depth",
         {{{"depth", Kind::UInt}},
          [](AppHandle, SharedState s, const nlohmann::json& a) {
              return set_depth(s, a.at("depth").get<std::uint64_t>());
          }}},
        {"set_stats_visible",
         {{{"visible", Kind::Bool}},
          [](AppHandle, SharedState s, const nlohmann::json& a) {
              return set_stats_visible(s, a.at("visible").get<bool>());
          }}},
        {"set_always_on_top",
         {{{"enabled", Kind::Bool}},
          [](AppHandle app, SharedState s, const nlohmann::json& a) {
              return set_always_on_top(app, s, a.at("enabled").get<bool>());
          }}},
        {"set_luld_enabled",
         {{{"enabled", Kind::Bool}},
          [](AppHandle app, SharedState s, const nlohmann::json& a) {
              return set_luld_enabled(app, s, a.at("enabled").get<bool>());
          }}},
        {"get_state",
         {{}, [](AppHandle, SharedState s, const nlohmann::json&) { return get_state(s); }}},
        {"get_settings",
         {{}, [](AppHandle, SharedState s, const nlohmann::json&) { return get_settings(s); }}},
        {"save_settings",
         {{{"remote", Kind::String},
           {"apiKey", Kind::String},
           {"protocol", Kind::String},
           {"quicUrl", Kind::String},
           {"tunnelQuicUrl", Kind::String},
           {"tunnelIbkrHost", Kind::String}},
          [](AppHandle app, SharedState s, const nlohmann::json& a) {
              return save_settings(app, s,
                                   NewSettings{str(a, "remote"), str(a, "apiKey"),
                                               str(a, "protocol"), str(a, "quicUrl"),
                                               str(a, "tunnelQuicUrl"), str(a, "tunnelIbkrHost")});
          }}},
        {"get_view_settings",
         {{},
          [](AppHandle, SharedState s, const nlohmann::json&) { return get_view_settings(s); }}},
        {"save_view_settings",
         {{{"orderThreshold", Kind::UInt},
           {"printThreshold", Kind::UInt},
           {"staleAfterMs", Kind::UInt}},
          [](AppHandle, SharedState s, const nlohmann::json& a) {
              return save_view_settings(s, a);
          }}},
        {"get_protocol",
         {{{"protocol", Kind::String}},
          [](AppHandle, SharedState, const nlohmann::json& a) -> asio::awaitable<CommandReply> {
              // This lambda is itself a coroutine and reads its argument by reference after it has
              // started; that works because run_command keeps the JSON alive until the work ends.
              co_return get_protocol(str(a, "protocol"));
          }}},
        {"choose_recording",
         {{},
          [](AppHandle app, SharedState, const nlohmann::json&) { return choose_recording(app); }}},
        {"open_recording",
         {{{"path", Kind::String}, {"symbol", Kind::String, true}},
          [](AppHandle app, SharedState s, const nlohmann::json& a) {
              std::optional<std::string> symbol;
              // A null passes the check in dispatch, so the kind is tested again here and null
              // counts as not given. Indexing a const object needs a key that exists, hence
              // contains first. For example, " spy " becomes "SPY", while a text of blanks becomes
              // an empty string, not an absent symbol.
              if (a.contains("symbol") && a["symbol"].is_string())
                  symbol = commands::normalize_symbol(a["symbol"].get<std::string>());
              return open_recording(app, s, str(a, "path"), symbol);
          }}},
        {"replay_control",
         {{{"action", Kind::String},
           {"toMs", Kind::UInt, true},
           {"to_ms", Kind::UInt, true},
           {"speed", Kind::Number, true}},
          [](AppHandle app, SharedState s, const nlohmann::json& a) {
              std::optional<std::uint64_t> to_ms;
              // Both spellings are accepted, and the later one wins when both hold a number: toMs
              // 1000 with to_ms 2000 gives 2000. A null never replaces a value already found.
              for (const char* key : {"toMs", "to_ms"}) {
                  if (a.contains(key) && !a[key].is_null()) to_ms = a[key].get<std::uint64_t>();
              }
              std::optional<double> speed;
              // A whole number is accepted as well as a fraction: 2 is read as 2.0.
              if (a.contains("speed") && !a["speed"].is_null()) speed = a["speed"].get<double>();
              return replay_control(app, s, str(a, "action"), to_ms, speed);
          }}},
        {"update_view_settings",
         {{{"startOnTop", Kind::Bool, true},
           {"heatmapVisible", Kind::Bool, true},
           {"heatmapMinutes", Kind::UInt, true},
           {"soundVolume", Kind::UInt, true},
           {"alerts", Kind::Object, true},
           {"timeZone", Kind::String, true}},
          [](AppHandle, SharedState s, const nlohmann::json& a) {
              return update_view_settings(s, a);
          }}},
        {"close_window",
         {{}, [](AppHandle app, SharedState, const nlohmann::json&) { return close_window(app); }}},
    };
    return t;
}

// Runs one command; the arguments live in the task.
asio::awaitable<void> run_command(std::string name, Runner run, AppHandle app, SharedState state,
                                  nlohmann::json args, ReplyFn reply) {
    // Named first: GCC 12 destroys temporaries of a co_await expression twice.
    auto work = run(app, state, args);
    // args is not moved, because the handler was given a reference to it; this frame stays
    // suspended here, keeping it alive until the work is done.
    co_await run_and_reply(std::move(name), std::move(work), std::move(reply));
}

}  // namespace

asio::awaitable<void> run_and_reply(std::string name, asio::awaitable<CommandReply> work,
                                    ReplyFn reply) {
    // Stays empty only if the work threw. An error the handler returned normally is a result like
    // any other and is passed on unchanged.
    std::optional<CommandReply> result;
    std::string failure;
    try {
        result.emplace(co_await std::move(work));
    } catch (const boost::system::system_error& e) {
        // This catch must come before the one for std::exception, its base class, or a
        // cancellation would be answered as a failure.
        if (e.code() == asio::error::operation_aborted) throw;
        failure = e.what();
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (!result) {
        log::target("quorvane_gui::dispatcher")
            .error("Command {} failed: {}", name, log_text(failure));
        result.emplace(make_error(name + " failed: " + failure));
    }
    // Called outside the try block, so an exception thrown by the callback is not taken for a
    // failed command and answered a second time.
    reply(std::move(*result));
}

Dispatcher::Dispatcher(AppHandle app, SharedState state)
    : app_(std::move(app)), state_(std::move(state)) {}

// Uses stop's default limit, so destruction can block for about three seconds while commands end.
Dispatcher::~Dispatcher() {
    stop();
}

void Dispatcher::dispatch(const std::string& name, const nlohmann::json& args, ReplyFn reply) {
    // Handled ahead of the table, where it has no entry, so its arguments are not looked at.
    if (name == "get_version") {
        reply(commands::get_version());
        return;
    }
    const auto& t = table();
    auto it = t.find(name);
    if (it == t.end()) {
        reply(make_error("unknown command \"" + name + "\""));
        return;
    }
    // Null stands for "no arguments" only where the command declares none: get_state accepts it,
    // but update_view_settings needs at least an empty object although all its keys are optional.
    const bool empty_ok = args.is_null() && it->second.params.empty();
    if (!args.is_object() && !empty_ok) {
        reply(make_error("invalid args for command \"" + name + "\": arguments must be an object"));
        return;
    }
    // Parameters are checked in the order declared and the first problem is the one reported:
    // connect with an empty object names "symbol", not "depth".
    for (const auto& p : it->second.params) {
        auto v = args.find(p.key);
        // A null is skipped for optional parameters only; for a required one it goes on to the
        // kind check and is refused there as the wrong kind.
        if (p.optional && (v == args.end() || v->is_null())) continue;
        if (v == args.end()) {
            reply(
                make_error("invalid args for command \"" + name + "\": missing \"" + p.key + "\""));
            return;
        }
        if (!has_kind(*v, p.kind)) {
            reply(make_error("invalid args for command \"" + name + "\": \"" + p.key +
                             "\" must be " + kind_text(p.kind)));
            return;
        }
    }
    // The task gets its own copies of the name, the handler and the arguments, so the caller's may
    // go once dispatch returns. The callback is moved, which is possible only here, after the last
    // refusal that could need it.
    tasks_.spawn(app_->executor(),
                 run_command(name, it->second.run, app_, state_, args, std::move(reply)),
                 "command " + name);
}

std::size_t Dispatcher::running() {
    return tasks_.running();
}

bool Dispatcher::wait_idle(std::chrono::milliseconds limit) {
    return tasks_.wait_idle(limit);
}

// An abandoned command holds its own copies of the app and state handles, not references to this
// object's members.
std::vector<std::string> Dispatcher::stop(std::chrono::milliseconds limit) {
    auto abandoned = tasks_.stop_for(limit);
    if (!abandoned.empty()) {
        log::target("quorvane_gui::dispatcher")
            .warn(
                "Abandoned {} still running at exit: {}",
                abandoned.size() == 1 ? "1 command" : fmt::format("{} commands", abandoned.size()),
                fmt::join(abandoned, ", "));
    }
    return abandoned;
}

}  // namespace quorvane::gui
