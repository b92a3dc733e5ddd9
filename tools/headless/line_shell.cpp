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

LineShell::LineShell(rt::Executor ex, std::function<void()> on_close)
    : ex_(std::move(ex)), on_close_(std::move(on_close)) {}

void LineShell::emit(std::string_view event, const gui::Json& payload) {
    gui::Json line = gui::Json::object();
    line["event"] = std::string(event);
    line["payload"] = payload;
    print(line);
}

std::shared_ptr<gui::Window> LineShell::window(std::string_view label) {
    std::lock_guard lock(mu_);
    if (label != "main" || closed_) return nullptr;
    return std::make_shared<VirtualWindow>(shared_from_this());
}

void LineShell::print(const gui::Json& line) {
    // Invalid UTF-8 from a feed is replaced rather than failing the whole line.
    const std::string text =
        line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    std::lock_guard lock(mu_);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

void LineShell::close_window() {
    {
        std::lock_guard lock(mu_);
        if (closed_) return;
        closed_ = true;
    }
    on_close_();
}

}  // namespace quorvane::headless
