// quorvane-gui: the desktop program. Starts the back end, shows the page in its window and
// runs until the window closes. Nothing is saved at exit: settings are saved when changed.
#include "commands.hpp"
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
    if (auto* exit = std::get_if<config::ParseExit>(&prepared)) {
        std::fputs(exit->text.c_str(), stdout);
        return 0;
    }
    auto& startup = std::get<Startup>(prepared);
    lg.info("Quorvane GUI {} starting", APP_VERSION);

    rt::Runtime runtime(2);
    ShellConfig config;
    config.allow_automation = automation_requested();
    // The window comes back where it was, and on top when the user asked for that at start.
    config.place = startup.init.view.window;
    config.keep_above = startup.init.view.start_on_top;
    auto state_slot = std::make_shared<SharedState>();
    rt::TaskSet place_saves;
    config.on_place = [&place_saves, state_slot, ex = runtime.executor()](WindowPlace place) {
        if (*state_slot)
            place_saves.spawn(ex, commands::remember_window(*state_slot, place), "window place");
    };
    auto built = WebShell::build(config, runtime.executor(), runtime.net_executor());
    if (!built) {
        lg.critical("{}", built.error().text);
        runtime.shutdown();
        return 1;
    }
    auto shell = *built;

    auto setup_result = setup(shell, startup.init, startup.args.symbol);
    *state_slot = setup_result.state;
    auto dispatcher = std::make_shared<Dispatcher>(shell, setup_result.state);
    shell->set_command_handler(
        [dispatcher](const std::string& name, const nlohmann::json& args, ReplyFn reply) {
            dispatcher->dispatch(name, args, std::move(reply));
        });

    shell->run();

    lg.info("Quorvane GUI stopping");
    // The place the window closed at is written before the program goes.
    if (!place_saves.wait_idle(std::chrono::seconds(1)))
        (void)place_saves.stop_for(std::chrono::seconds(1));
    if (!teardown(runtime.executor(), setup_result, *dispatcher)) exit_abandoning(0);
    runtime.shutdown();
    return 0;
}

}  // namespace quorvane::gui

int main(int argc, char** argv) {
    return quorvane::gui::run(argc, argv);
}
