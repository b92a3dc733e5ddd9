// quorvane-gui: the desktop program. Starts the back end, shows the page in its window and
// runs until the window closes. Nothing is saved at exit: settings are saved when changed.
#include "dispatcher.hpp"
#include "glib_log.hpp"
#include "quorvane/core/log.hpp"
#include "startup.hpp"
#include "web_shell.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace quorvane::gui {
namespace {

// Just the exact value "1" turns automation on; unset, empty or "true" leaves it off.
bool automation_requested() {
    const char* v = std::getenv("QUORVANE_AUTOMATION");
    return v && std::strcmp(v, "1") == 0;
}

}  // namespace

int run(int argc, char** argv) {
    log::init(log::Output::Stdout);
    forward_glib_log();
    auto& lg = log::target("quorvane_gui");

    auto prepared = prepare(argc, argv);
    // The command line can end the program here: the text goes to stdout and the exit code is 0,
    // before the runtime and the window are created.
    if (auto* exit = std::get_if<config::ParseExit>(&prepared)) {
        std::fputs(exit->text.c_str(), stdout);
        return 0;
    }
    auto& startup = std::get<Startup>(prepared);
    lg.info("Quorvane GUI {} starting", APP_VERSION);

    rt::Runtime runtime(2);
    ShellConfig config;
    config.allow_automation = automation_requested();
    auto built = WebShell::build(config, runtime.executor(), runtime.net_executor());
    if (!built) {
        lg.critical("{}", built.error().text);
        runtime.shutdown();
        return 1;
    }
    auto shell = *built;

    // The order matters: setup() makes the state the dispatcher needs, and the command handler has
    // to be in place before run() loads the page, since calls arriving without one are answered as
    // invalid.
    auto setup_result = setup(shell, startup.init, startup.args.symbol);
    auto dispatcher = std::make_shared<Dispatcher>(shell, setup_result.state);
    shell->set_command_handler(
        [dispatcher](const std::string& name, const nlohmann::json& args, ReplyFn reply) {
            dispatcher->dispatch(name, args, std::move(reply));
        });

    shell->run();

    lg.info("Quorvane GUI stopping");
    // teardown() is given the runtime's executor, so it has to come before shutdown().
    if (!teardown(runtime.executor(), setup_result, *dispatcher)) exit_abandoning(0);
    runtime.shutdown();
    return 0;
}

}  // namespace quorvane::gui

int main(int argc, char** argv) {
    return quorvane::gui::run(argc, argv);
}
