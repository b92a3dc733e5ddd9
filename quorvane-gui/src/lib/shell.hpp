#pragma once
// What the back end needs of its host: events to the page, the window, and a runtime for tasks.
// The desktop window and the headless line shell both implement it; nothing else of either
// reaches the back end.
#include "quorvane/core/result.hpp"
#include "quorvane/rt/runtime.hpp"

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane::gui {

using Json = nlohmann::ordered_json;  // payload keys keep the order they were written in

class Window {
  public:
    virtual ~Window() = default;
    virtual Result<void> set_title(const std::string& title) = 0;
    virtual Result<void> set_always_on_top(bool enabled) = 0;
    virtual Result<void> close() = 0;
};

class Shell {
  public:
    virtual ~Shell() = default;
    // Delivers the payload (JSON text) to every page listener of `event`. Callable from any
    // thread; a failure to deliver is the shell's to log, never the caller's to handle.
    virtual void emit_text(std::string_view event, std::string payload_json) = 0;
    // The same for a JSON value. Text that is not valid UTF-8 is replaced, never thrown over.
    void emit(std::string_view event, const Json& payload) {
        emit_text(event, payload.dump(-1, ' ', false, Json::error_handler_t::replace));
    }
    // The window with this label, if it exists.
    virtual std::shared_ptr<Window> window(std::string_view label) = 0;
    // The multi-threaded runtime that commands and session tasks run on.
    virtual rt::Executor executor() = 0;
    // Where the network feeds run (see rt::Runtime); hosts without a network thread use the
    // runtime itself.
    virtual rt::Executor net_executor() { return executor(); }
    // Asks the user for a file to open (a recording); `done` gets the path, nothing when the user
    // cancelled, or an error in a host that has no one to ask. Callable from any thread; `done`
    // may run on any thread.
    using FileChosen = std::function<void(Result<std::optional<std::string>>)>;
    virtual void choose_file(const std::string& title, FileChosen done) {
        (void)title;
        done(make_error("No file chooser here: give the recording's path to open_recording"));
    }
};

using AppHandle = std::shared_ptr<Shell>;

}  // namespace quorvane::gui
