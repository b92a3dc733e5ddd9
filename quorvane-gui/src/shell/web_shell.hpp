#pragma once
// The desktop host of the page: one GTK window with a WebKit web view, the page served from
// inside the program, commands from the page handed to the back end, events carried back.
// GTK and WebKit types stay behind this header; everything here is called on the main thread
// except the Shell interface, which any thread may use.
#include "dispatcher.hpp"
#include "quorvane/version.hpp"
#include "shell.hpp"
#include "view_settings.hpp"

#include <functional>
#include <memory>
#include <string>

namespace quorvane::gui {

struct ShellConfig {
    std::string product_name = "mwL2";
    std::string config_version = std::string(version::SHELL_CONFIG);
    std::string identifier = "com.marlowick.quorvane";
    std::string window_label = "main";
    std::string window_title = "mwL2";
    int width = 760;
    int height = 450;
    int min_width = 500;
    int min_height = 300;
    // Lets a WebDriver session drive the window (tests only; never on by default).
    bool allow_automation = false;
    // Where the window was last (brought onto a screen if it is not on one), and whether it
    // starts always on top.
    std::optional<WindowPlace> place;
    bool keep_above = false;
    // Called on the main thread once the window has stopped moving or resizing for a moment,
    // and when it closes, with where it is.
    std::function<void(WindowPlace)> on_place;
};

using CommandHandler =
    std::function<void(const std::string& name, const nlohmann::json& args, ReplyFn reply)>;

class WebShell final : public Shell {
  public:
    // Initialises GTK and builds the window and its web view (main thread, once).
    static Result<std::shared_ptr<WebShell>> build(const ShellConfig& config, rt::Executor tasks,
                                                   rt::Executor net);
    ~WebShell() override;

    void set_command_handler(CommandHandler handler);
    // Shows the window, loads the page and runs the event loop until the window is gone.
    void run();
    // Closes the window from any thread (e.g. on SIGTERM); run() then returns.
    void request_close();

    void emit_text(std::string_view event, std::string payload_json) override;
    std::shared_ptr<Window> window(std::string_view label) override;
    void choose_file(const std::string& title, FileChosen done) override;
    rt::Executor executor() override { return tasks_; }
    rt::Executor net_executor() override { return net_; }

    struct Impl;

  private:
    WebShell(std::shared_ptr<Impl> impl, rt::Executor tasks, rt::Executor net);
    std::shared_ptr<Impl> impl_;
    rt::Executor tasks_;
    rt::Executor net_;
};

}  // namespace quorvane::gui
