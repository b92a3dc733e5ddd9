#pragma once
// What several back-end tests need: a file's text, and a command run through the dispatcher as
// the page would call it.
#include "dispatcher.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

namespace quorvane::gui::testing {

inline std::string slurp(const std::filesystem::path& p) {
    std::ifstream f(p);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// The reply of one command; a command that never replies ends the test run, since its reply
// callback would outlive this frame.
inline CommandReply call_command(Dispatcher& dispatcher, const std::string& name,
                                 const std::string& args) {
    std::promise<CommandReply> p;
    auto f = p.get_future();
    dispatcher.dispatch(name, nlohmann::json::parse(args),
                        [&p](CommandReply r) { p.set_value(std::move(r)); });
    if (f.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        ADD_FAILURE() << name << " did not reply";
        std::abort();
    }
    return f.get();
}

}  // namespace quorvane::gui::testing
