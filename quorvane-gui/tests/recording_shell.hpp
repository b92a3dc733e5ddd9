/*
 * Stands in for the page side of the GUI in tests: emitted events are parsed and stored with their
 * arrival time, their raw text is stored beside them, and the window it hands out writes titles
 * and the on-top flag back into the same object. One mutex guards the three recorded lists,
 * because events arrive on runtime threads while the test thread reads. The getters return copies.
 * The object must be owned by a shared_ptr, since window() calls shared_from_this().
 */
#pragma once
// A shell that records what the back end sends to the page, for tests.
#include "quorvane/devkit/test_support.hpp"
#include "shell.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace quorvane::gui::testing {

using namespace std::chrono_literals;

struct Event {
    std::string name;
    nlohmann::json payload;  // as the page would parse it
    std::chrono::steady_clock::time_point at;
};

class RecordingShell : public Shell, public std::enable_shared_from_this<RecordingShell> {
  public:
    explicit RecordingShell(rt::Executor ex) : ex_(std::move(ex)) {}

    void emit_text(std::string_view event, std::string payload_json) override {
        // Kept as text too, as the page receives it: key order and number forms are part of it.
        auto parsed = nlohmann::json::parse(payload_json, nullptr, false);
        // The parse runs with exceptions off, so bad text fails the test here without throwing
        // into the code that emitted it, and the event is still recorded.
        EXPECT_FALSE(parsed.is_discarded()) << "not JSON: " << payload_json;
        std::lock_guard lock(mu_);
        events_.push_back(
            {std::string(event), std::move(parsed), std::chrono::steady_clock::now()});
        // Added under the same lock as the parsed event, so both lists keep the same order. One
        // space separates name and JSON.
        texts_.push_back(std::string(event) + " " + payload_json);
    }
    std::shared_ptr<Window> window(std::string_view label) override {
        if (label != "main" || !has_window_) return nullptr;
        return std::make_shared<RecordingWindow>(shared_from_this());
    }
    rt::Executor executor() override { return ex_; }

    // An empty name selects every event.
    std::vector<Event> events(const std::string& name = "") const {
        std::lock_guard lock(mu_);
        std::vector<Event> out;
        for (const auto& e : events_) {
            if (name.empty() || e.name == name) out.push_back(e);
        }
        return out;
    }
    std::vector<std::string> texts() const {
        std::lock_guard lock(mu_);
        return texts_;
    }
    std::vector<std::string> titles() const {
        std::lock_guard lock(mu_);
        return titles_;
    }
    void clear() {
        std::lock_guard lock(mu_);
        events_.clear();
        texts_.clear();
        titles_.clear();
    }
    bool has_window_ = true;
    bool on_top_ = false;

  private:
    class RecordingWindow : public Window {
      public:
        explicit RecordingWindow(std::shared_ptr<RecordingShell> s) : s_(std::move(s)) {}
        Result<void> set_title(const std::string& title) override {
            std::lock_guard lock(s_->mu_);
            s_->titles_.push_back(title);
            return {};
        }
        Result<void> set_always_on_top(bool enabled) override {
            s_->on_top_ = enabled;
            return {};
        }
        Result<void> close() override { return make_error("closing is not allowed here"); }

      private:
        // Keeps the shell alive for as long as a caller holds the window.
        std::shared_ptr<RecordingShell> s_;
    };

    rt::Executor ex_;
    mutable std::mutex mu_;
    std::vector<Event> events_;
    std::vector<std::string> texts_;
    std::vector<std::string> titles_;
};

using quorvane::testing::eventually;

}  // namespace quorvane::gui::testing
