#pragma once
// Start-up shared by the desktop program and the headless shell: the command line, the saved
// settings and the stored key become the state's first values; the setup hook creates the state
// and connects when a symbol was given.
#include "app_state.hpp"
#include "dispatcher.hpp"
#include "quorvane/config/args.hpp"
#include "settings.hpp"
#include "shell.hpp"

#include <optional>
#include <string>
#include <variant>

namespace quorvane::gui {

// Saved values win over the command line; the tunnel's broker host comes only from the file.
InitialState initial_state(const config::Args& args, const SavedSettings& saved,
                           std::optional<std::string> api_key);

struct Startup {
    config::Args args;
    InitialState init;
};

// Parses the command line (a bad one gives the defaults), loads the settings and reads the key
// from the secret store (falling back to --api-key). Help and version give the text to print.
// `texts` are what --version and --help say (the desktop program's unless the program names its
// own).
std::variant<Startup, config::ParseExit> prepare(int argc, const char* const* argv,
                                                 const config::CliTexts& texts = {});

struct Setup {
    SharedState state;
    std::optional<rt::TaskHandle> auto_connect;
};

// Creates the state; when the command line named a symbol, starts connecting to it.
Setup setup(AppHandle app, InitialState init, const std::optional<std::string>& symbol);

// Ends what the host started, once its window or input is gone: running commands, the
// auto-connect and the session, waiting a bounded time for each. The runtime stays up for the
// caller to stop. False when something could not be ended (a command stuck in a blocking call):
// the runtime's threads cannot be joined then, and the caller ends the process without them.
bool teardown(rt::Executor ex, Setup& setup, Dispatcher& dispatcher);

// Ends the process at once, without joining the runtime's threads; the log is flushed first.
[[noreturn]] void exit_abandoning(int code);

}  // namespace quorvane::gui
