#include "quorvane/core/log.hpp"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ansicolor_sink.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>

#include <algorithm>
#include <cstdlib>
#include <map>

namespace quorvane::log {
namespace {

// Upper-case, fixed-width level names, as people grepping logs expect ("WARN", " INFO").
class LevelFlag final : public spdlog::custom_flag_formatter {
  public:
    void format(const spdlog::details::log_msg& msg, const std::tm&,
                spdlog::memory_buf_t& dest) override {
        static constexpr std::string_view kNames[] = {"TRACE", "DEBUG", " INFO", " WARN",
                                                      "ERROR", "ERROR", "  OFF"};
        const auto name = kNames[static_cast<int>(msg.level)];
        dest.append(name.data(), name.data() + name.size());
    }
    std::unique_ptr<custom_flag_formatter> clone() const override {
        return std::make_unique<LevelFlag>();
    }
};

constexpr const char* kPattern = "%Y-%m-%dT%H:%M:%S.%fZ %^%*%$ %n: %v";

std::unique_ptr<spdlog::formatter> make_formatter() {
    auto f = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
    f->add_flag<LevelFlag>('*').set_pattern(kPattern);
    return f;
}

struct Registry {
    std::mutex mutex;
    // Every target logger writes into this one sink, so console and captures see the same lines.
    std::shared_ptr<spdlog::sinks::dist_sink_mt> fanout =
        std::make_shared<spdlog::sinks::dist_sink_mt>();
    std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
    std::shared_ptr<spdlog::sinks::sink> console;
    spdlog::level::level_enum level = spdlog::level::info;
    int captures = 0;
};

Registry& registry() {
    static Registry* r = new Registry();  // never destroyed: loggers may be used during exit
    return *r;
}

spdlog::level::level_enum effective_level(const Registry& r) {
    return r.captures > 0 ? spdlog::level::trace : r.level;
}

void apply_level_locked(Registry& r) {
    for (auto& [name, logger] : r.loggers) logger->set_level(effective_level(r));
}

bool no_color() {
    const char* v = std::getenv("NO_COLOR");
    return v != nullptr && *v != '\0';
}

}  // namespace

void init(Output output) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    std::shared_ptr<spdlog::sinks::sink> sink;
    auto mode = no_color() ? spdlog::color_mode::never : spdlog::color_mode::automatic;
    if (output == Output::Stdout) {
        sink = std::make_shared<spdlog::sinks::ansicolor_stdout_sink_mt>(mode);
    } else {
        sink = std::make_shared<spdlog::sinks::ansicolor_stderr_sink_mt>(mode);
    }
    sink->set_formatter(make_formatter());
    if (const char* lv = std::getenv("QUORVANE_LOG"); lv != nullptr && *lv != '\0') {
        r.level = spdlog::level::from_str(lv);
    }
    sink->set_level(r.level);
    if (r.console) r.fanout->remove_sink(r.console);
    r.console = sink;
    r.fanout->add_sink(sink);
    apply_level_locked(r);
}

bool set_level(std::string_view name) {
    static constexpr std::string_view kKnown[] = {"trace", "debug", "info", "warn", "error", "off"};
    if (std::find(std::begin(kKnown), std::end(kKnown), name) == std::end(kKnown)) return false;
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.level = spdlog::level::from_str(std::string(name));
    if (r.console) r.console->set_level(r.level);
    apply_level_locked(r);
    return true;
}

spdlog::logger& target(std::string_view name) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    auto it = r.loggers.find(name);
    if (it == r.loggers.end()) {
        auto logger = std::make_shared<spdlog::logger>(std::string(name), r.fanout);
        logger->set_level(effective_level(r));
        logger->flush_on(spdlog::level::warn);
        it = r.loggers.emplace(std::string(name), std::move(logger)).first;
    }
    return *it->second;
}

struct Capture::Sink : spdlog::sinks::base_sink<std::mutex> {
    std::vector<Record> records;

    std::vector<Record> snapshot() {
        std::lock_guard lock(mutex_);
        return records;
    }
    void reset() {
        std::lock_guard lock(mutex_);
        records.clear();
    }

  protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        records.push_back(Record{msg.level,
                                 std::string(msg.logger_name.data(), msg.logger_name.size()),
                                 std::string(msg.payload.data(), msg.payload.size())});
    }
    void flush_() override {}
};

Capture::Capture() : sink_(std::make_shared<Sink>()) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    ++r.captures;
    sink_->set_level(spdlog::level::trace);
    r.fanout->add_sink(sink_);
    apply_level_locked(r);
}

Capture::~Capture() {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.fanout->remove_sink(sink_);
    --r.captures;
    apply_level_locked(r);
}

std::vector<Record> Capture::records() const {
    return sink_->snapshot();
}

std::size_t Capture::count(spdlog::level::level_enum level, std::string_view target,
                           std::string_view text) const {
    std::size_t n = 0;
    for (const auto& rec : sink_->snapshot()) {
        if (rec.level == level && rec.target == target && rec.text == text) ++n;
    }
    return n;
}

bool Capture::any_contains(std::string_view fragment) const {
    for (const auto& rec : sink_->snapshot()) {
        if (rec.text.find(fragment) != std::string::npos ||
            rec.target.find(fragment) != std::string::npos)
            return true;
    }
    return false;
}

void Capture::clear() {
    sink_->reset();
}

}  // namespace quorvane::log
