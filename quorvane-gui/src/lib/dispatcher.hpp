#pragma once
// Turns a command name and its JSON arguments (camelCase keys) into a handler call. Unknown
// names and missing or mistyped arguments are refused before any handler runs. get_version
// answers at once; every other command runs as a task on the shell's runtime.
#include "app_state.hpp"
#include "shell.hpp"

#include "quorvane/rt/task_set.hpp"

#include <functional>
#include <string>
#include <vector>

namespace quorvane::gui {

using CommandReply = Result<Json>;
using ReplyFn = std::function<void(CommandReply)>;

// Runs a command's work and hands its reply over, exactly once: a handler that fails in a way
// nobody foresaw (an exception from a library) still answers, with "NAME failed: what", because
// a page waiting on a reply that never comes is a frozen control. Only a cancellation (the
// dispatcher's own stop) ends it without one.
boost::asio::awaitable<void> run_and_reply(std::string name,
                                           boost::asio::awaitable<CommandReply> work,
                                           ReplyFn reply);

class Dispatcher {
  public:
    Dispatcher(AppHandle app, SharedState state);
    ~Dispatcher();

    // `reply` is called exactly once, from any thread (at once for refused calls and
    // get_version), unless the command is still running when stop() cancels it.
    void dispatch(const std::string& name, const nlohmann::json& args, ReplyFn reply);

    // Commands still running, not counting finished ones.
    std::size_t running();
    // Waits until no command runs (or the time is up); true when none does.
    bool wait_idle(std::chrono::milliseconds limit);
    // Cancels the running commands and waits up to `limit` for them to end. A command stuck in
    // a blocking call (the secret store) cannot be cancelled: it is abandoned, logged, and its
    // name returned, so that the program can still end.
    std::vector<std::string> stop(std::chrono::milliseconds limit = std::chrono::seconds(3));

  private:
    AppHandle app_;
    SharedState state_;
    rt::TaskSet tasks_;
};

}  // namespace quorvane::gui
