#pragma once
// The back end's host on standard input and output: one JSON object per line. Requests come in
// as {"id":N,"cmd":"...","args":{...}}; replies go out as {"id":N,"ok":...} or
// {"id":N,"err":"..."}, events as {"event":"...","payload":...}. The window is virtual: its title
// changes are printed as "window-title" events and closing it ends the program.
#include "shell.hpp"

#include <functional>
#include <mutex>
#include <string>

namespace quorvane::headless {

class LineShell : public gui::Shell, public std::enable_shared_from_this<LineShell> {
  public:
    LineShell(rt::Executor ex, rt::Executor net, std::function<void()> on_close);

    void emit_text(std::string_view event, std::string payload_json) override;
    std::shared_ptr<gui::Window> window(std::string_view label) override;
    rt::Executor executor() override { return ex_; }
    rt::Executor net_executor() override { return net_; }

    // Writes one line to standard output (whole lines only, from any thread).
    void print(const gui::Json& line);
    void print_text(std::string line);
    void close_window();

  private:
    rt::Executor ex_;
    rt::Executor net_;
    std::function<void()> on_close_;
    std::mutex mu_;
    bool closed_ = false;
};

}  // namespace quorvane::headless
