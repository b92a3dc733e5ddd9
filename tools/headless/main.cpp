// quorvane-headless: the whole back end without a display, driven by JSON lines on standard
// input (see line_shell.hpp). Starts as the desktop program does; ends on end of input, SIGTERM
// or SIGINT, or when the virtual window is closed, stopping the session first.
#include "dispatcher.hpp"
#include "line_shell.hpp"
#include "quorvane/core/log.hpp"
#include "startup.hpp"

#include <boost/asio/signal_set.hpp>

#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <thread>

namespace {

using namespace quorvane;
namespace asio = boost::asio;

constexpr const char* HELP_DESCRIPTION =
    "quorvane-headless: the Level II market depth viewer's back end without a window, driven by "
    "JSON lines. It starts as the desktop program does (these options, the saved settings, the "
    "key from the Secret Service, connecting at once when a SYMBOL is given); each line on "
    "standard input is a command, {\"id\":N,\"cmd\":\"NAME\",\"args\":{...}}, answered on "
    "standard output by {\"id\":N,\"ok\":VALUE} or {\"id\":N,\"err\":\"TEXT\"}; events come "
    "as {\"event\":\"NAME\",\"payload\":VALUE}. The log goes to standard error.";
// The desktop program's, but for --log-level, which this one takes.
constexpr std::array<std::string_view, 7> UNUSED_OPTIONS = {
    "--host", "--port", "--client-id", "--chart", "--direct", "--tunnel-ibkr-host", "--log-file"};
constexpr const char* HELP_FOOTER =
    "Options marked \"not used by quorvane-headless\" are read and ignored (a warning names "
    "them).\n"
    "\n"
    "Exit status:\n"
    "  0  it has ended: at the end of its input (once what was sent is answered), on SIGTERM or\n"
    "     SIGINT, or on close_window; also after --help and --version\n"
    "  1  it cannot start\n"
    "\n"
    "A command line that is not understood is named on standard error, and the defaults are used.";

// Reads standard input line by line until it ends or `wake_fd` becomes readable. poll() keeps
// the thread stoppable while it waits (a blocked read could not be interrupted).
void read_lines(int wake_fd, const std::function<void(std::string)>& on_line) {
    // Holds the bytes after the last newline, since a read can end in mid-line: "one\ntw" delivers
    // one and keeps tw until the rest arrives.
    std::string pending;
    char buf[4096];
    for (;;) {
        pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {wake_fd, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // Checked before standard input, so a stop wins over waiting input and an unfinished line
        // is dropped. Otherwise standard input must be the ready one, as poll has no timeout, and
        // the read below does not block.
        if (fds[1].revents) return;
        const auto n = ::read(STDIN_FILENO, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        // Zero is end of input and a negative value a failed read; both leave the loop so that a
        // last line without a newline is still delivered.
        if (n <= 0) break;
        pending.append(buf, static_cast<std::size_t>(n));
        for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n')) {
            std::string line = pending.substr(0, nl);
            pending.erase(0, nl + 1);
            on_line(std::move(line));
        }
    }
    if (!pending.empty()) on_line(std::move(pending));
}

gui::Json reply_line(const gui::Json& id, const gui::CommandReply& reply) {
    gui::Json line = gui::Json::object();
    line["id"] = id;
    if (reply) {
        line["ok"] = *reply;
    } else {
        line["err"] = reply.error().text;
    }
    return line;
}

}  // namespace

int main(int argc, char** argv) {
    log::init(log::Output::Stderr);
    // The desktop program's command line, but this program's own version and description.
    auto prepared = gui::prepare(argc, argv,
                                 {.version = version::BUILD,
                                  .name = "quorvane-headless",
                                  .description = HELP_DESCRIPTION,
                                  .footer = HELP_FOOTER,
                                  .unused = UNUSED_OPTIONS,
                                  .unused_mark = "not used by quorvane-headless"});
    if (auto* exit = std::get_if<config::ParseExit>(&prepared)) {
        std::fputs(exit->text.c_str(), stdout);
        return 0;
    }
    auto& startup = std::get<gui::Startup>(prepared);
    // Unlike the desktop program, whose console log is fixed at INFO, this one takes --log-level;
    // QUORVANE_LOG still counts when the command line leaves the level at its default.
    const char* env_level = std::getenv("QUORVANE_LOG");
    if (startup.args.log_level != "info" || env_level == nullptr || *env_level == '\0') {
        if (!log::set_level(startup.args.log_level)) {
            log::target("quorvane_gui")
                .warn("Unknown log level '{}'; keeping the log as it is", startup.args.log_level);
        }
    }
    log::target("quorvane_gui").info("Quorvane headless {} starting", gui::APP_VERSION);

    rt::Runtime runtime(2);
    std::promise<void> stop;
    std::once_flag stop_once;
    auto request_stop = [&] { std::call_once(stop_once, [&] { stop.set_value(); }); };

    auto shell = std::make_shared<headless::LineShell>(runtime.executor(), runtime.net_executor(),
                                                       request_stop);
    if (auto w = shell->window("main")) (void)w->set_title("mwL2");
    auto setup = gui::setup(shell, startup.init, startup.args.symbol);
    auto dispatcher = std::make_shared<gui::Dispatcher>(shell, setup.state);

    asio::signal_set signals(runtime.context(), SIGTERM, SIGINT);
    signals.async_wait([&](const boost::system::error_code& ec, int) {
        if (!ec) request_stop();
    });

    int wake[2];
    if (::pipe(wake) != 0) return 1;
    std::thread reader([&] {
        read_lines(wake[0], [&](std::string line) {
            if (line.find_first_not_of(" \t\r") == std::string::npos) return;
            auto req = nlohmann::json::parse(line, nullptr, false);
            if (req.is_discarded() || !req.is_object() || !req.contains("cmd") ||
                !req["cmd"].is_string()) {
                gui::Json id =
                    req.is_object() && req.contains("id") ? gui::Json(req["id"]) : gui::Json();
                shell->print(
                    reply_line(id, make_error("invalid request: expected "
                                              "{\"id\":N,\"cmd\":\"...\",\"args\":{...}}")));
                return;
            }
            gui::Json id = req.contains("id") ? gui::Json(req["id"]) : gui::Json();
            const nlohmann::json args =
                req.contains("args") ? req["args"] : nlohmann::json::object();
            dispatcher->dispatch(
                req["cmd"].get<std::string>(), args,
                [shell, id](gui::CommandReply r) { shell->print(reply_line(id, r)); });
        });
        // End of input: the commands already sent still get their replies.
        dispatcher->wait_idle(std::chrono::seconds(30));
        request_stop();
    });

    stop.get_future().wait();
    log::target("quorvane_gui").info("Quorvane headless stopping");
    // The pipe is empty, so the byte that wakes the reader always fits; a failure would leave
    // the join below waiting for the end of input, so it is told.
    if (::write(wake[1], "x", 1) != 1)
        log::target("quorvane_gui").warn("Cannot wake the input reader: {}", std::strerror(errno));
    reader.join();
    signals.cancel();
    if (!gui::teardown(runtime.executor(), setup, *dispatcher)) gui::exit_abandoning(0);
    runtime.shutdown();
    ::close(wake[0]);
    ::close(wake[1]);
    return 0;
}
