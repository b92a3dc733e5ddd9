#pragma once
// What the back end needs of its host: events to the page, the window, and a runtime for tasks.
// The desktop window and the headless line shell both implement it; nothing else of either
// reaches the back end.
#include "quorvane/result.hpp"
#include "quorvane/rt/runtime.hpp"

#include <nlohmann/json.hpp>

#include <memory>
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
    // Delivers the payload to every page listener of `event`. Callable from any thread; a
    // failure to deliver is the shell's to log, never the caller's to handle.
    virtual void emit(std::string_view event, const Json& payload) = 0;
    // The window with this label, if it exists.
    virtual std::shared_ptr<Window> window(std::string_view label) = 0;
    // The multi-threaded runtime that commands and session tasks run on.
    virtual rt::Executor executor() = 0;
};

using AppHandle = std::shared_ptr<Shell>;

}  // namespace quorvane::gui
