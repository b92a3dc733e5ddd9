/*
 * Prints the back end's events and replies as JSON lines on standard output and stands in for a
 * desktop window. Events, title changes and replies all end in print_text, whose lock keeps lines
 * whole. The same mutex guards the closed flag, which makes closing a one-time step that ends in
 * the callback given at construction.
 */
#include "line_shell.hpp"

#include <cstdio>

namespace quorvane::headless {

namespace {

class VirtualWindow : public gui::Window {
  public:
    explicit VirtualWindow(std::shared_ptr<LineShell> shell) : shell_(std::move(shell)) {}
    Result<void> set_title(const std::string& title) override {
        gui::Json line = gui::Json::object();
        line["event"] = "window-title";
        line["payload"] = title;
        shell_->print(line);
        return {};
    }
    Result<void> set_always_on_top(bool) override { return {}; }
    Result<void> close() override {
        shell_->close_window();
        return {};
    }

  private:
    std::shared_ptr<LineShell> shell_;
};

}  // namespace

LineShell::LineShell(rt::Executor ex, rt::Executor net, std::function<void()> on_close)
    : ex_(std::move(ex)), net_(std::move(net)), on_close_(std::move(on_close)) {}

void LineShell::emit_text(std::string_view event, std::string payload_json) {
    // The event name is ours (plain ASCII); the payload is JSON text already.
    std::string line;
    // The 24 covers 10 characters before the event name, 12 between name and payload, the closing
    // brace and the newline print_text adds.
    line.reserve(payload_json.size() + event.size() + 24);
    line += R"({"event":")";
    line += event;
    line += R"(","payload":)";
    line += payload_json;
    line += '}';
    print_text(std::move(line));
}

// shared_from_this needs the shell to be owned by a shared_ptr; each window then keeps the shell
// alive. After closing, callers get null.
std::shared_ptr<gui::Window> LineShell::window(std::string_view label) {
    std::lock_guard lock(mu_);
    if (label != "main" || closed_) return nullptr;
    return std::make_shared<VirtualWindow>(shared_from_this());
}

void LineShell::print(const gui::Json& line) {
    // Invalid UTF-8 from a feed is replaced rather than failing the whole line.
    print_text(line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void LineShell::print_text(std::string line) {
    line.push_back('\n');
    std::lock_guard lock(mu_);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

void LineShell::close_window() {
    {
        std::lock_guard lock(mu_);
        if (closed_) return;
        closed_ = true;
    }
    // Called with the lock released, since a callback that prints would otherwise lock mu_ twice
    // and deadlock.
    on_close_();
}

}  // namespace quorvane::headless
