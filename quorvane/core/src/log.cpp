#include "quorvane/core/log.hpp"

#include "quorvane/core/text.hpp"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ansicolor_sink.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <thread>
#include <unordered_map>

namespace quorvane::log {
namespace {

// Upper-case, fixed-width level names, as people grepping logs expect ("WARN", " INFO").
class LevelFlag final : public spdlog::custom_flag_formatter {
  public:
    void format(const spdlog::details::log_msg& msg, const std::tm&,
                spdlog::memory_buf_t& dest) override {
        static constexpr std::string_view kNames[] = {"TRACE", "DEBUG", " INFO", " WARN",
                                                      "ERROR", "ERROR", "  OFF"};
        // Indexed by spdlog's level order, trace = 0 to off = 6, so the table must keep that
        // order; err (4) and critical (5) both print as ERROR.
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
    // The flag must be registered before set_pattern, which compiles the pattern and resolves %*
    // at that moment.
    f->add_flag<LevelFlag>('*').set_pattern(kPattern);
    return f;
}

// Between every logger and the outputs. No control character reaches a terminal, whatever a
// peer's text held; and a line repeated more than kRepeatsShown times within a second (a peer
// repeating an error, a storm of resets) is let through that often, then summarised once a second
// with the count of the lines held back, for as long as it goes on. Lines are alike when they
// differ only in their numbers. Debug and trace lines, asked for when wanted, are all kept.
class GuardSink final : public spdlog::sinks::sink {
  public:
    static constexpr int kRepeatsShown = 10;

    explicit GuardSink(std::shared_ptr<spdlog::sinks::sink> next) : next_(std::move(next)) {}

    void log(const spdlog::details::log_msg& msg) override {
        const std::string_view text(msg.payload.data(), msg.payload.size());
        std::string escaped;
        // Control characters of every kind (C1 too) and bytes that are not UTF-8 are escaped.
        const bool has_control = !is_clean_text(text);
        if (has_control) escaped = log_text(text, text.size());
        const std::string_view shown = has_control ? std::string_view(escaped) : text;
        if (!admit(msg, shown)) return;
        if (!has_control) {
            next_->log(msg);
            return;
        }
        spdlog::details::log_msg copy = msg;
        copy.payload = shown;
        next_->log(copy);
    }
    void flush() override { next_->flush(); }
    void set_pattern(const std::string&) override {}
    void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

  private:
    using Clock = std::chrono::steady_clock;
    struct Alike {
        Clock::time_point window{};
        int count = 0;
        std::uint64_t held = 0;  // in this window
        bool storming = false;   // lines were held in the window before: none is let through
        std::string logger;
        spdlog::level::level_enum level = spdlog::level::info;
        std::string sample;
    };

    static std::string key_of(const spdlog::details::log_msg& msg, std::string_view text) {
        std::string key(msg.logger_name.data(), msg.logger_name.size());
        key += '\0';
        key += static_cast<char>('0' + static_cast<int>(msg.level));
        bool in_number = false;
        for (const char c : text) {
            const bool digit = c >= '0' && c <= '9';
            if (!digit)
                key += c;
            else if (!in_number)
                key += '#';
            in_number = digit;
        }
        return key;
    }

    bool admit(const spdlog::details::log_msg& msg, std::string_view text) {
        if (msg.level < spdlog::level::info) return true;
        const auto now = Clock::now();
        std::lock_guard lock(mutex_);
        if (seen_.size() > kMaxKeys) prune(now);
        // Thousands of distinct lines in one second: no storm of alike ones to hold back, and no
        // map to keep growing; counting starts again.
        if (seen_.size() > 2 * kMaxKeys) seen_.clear();
        auto& a = seen_[key_of(msg, text)];
        // A second that ended with nothing held back owes no summary, and ends a storm.
        if (now - a.window >= std::chrono::seconds(1) && a.held == 0) {
            a.window = now;
            a.count = 0;
            a.storming = false;
        }
        ++a.count;
        if (a.count <= kRepeatsShown && !a.storming) return true;
        if (a.held++ == 0) {
            a.logger.assign(msg.logger_name.data(), msg.logger_name.size());
            a.level = msg.level;
            a.sample.assign(text);
            start_flusher();
            wake_.notify_one();
        }
        return false;
    }

    void prune(Clock::time_point now) {
        for (auto it = seen_.begin(); it != seen_.end();) {
            if (it->second.held == 0 && now - it->second.window >= std::chrono::seconds(1)) {
                it = seen_.erase(it);
            } else {
                ++it;
            }
        }
    }

    // The logging facility lives as long as the process (loggers are used during exit), and so
    // does this thread: it sleeps until lines are held back, then says so once a second.
    void start_flusher() {
        if (flusher_) return;
        flusher_ = true;
        std::thread([this] { flush_loop(); }).detach();
    }

    void flush_loop() {
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [this] { return held_any(); });
            const auto due = earliest_window() + std::chrono::seconds(1);
            wake_.wait_until(lock, due, [] { return false; });
            const auto now = Clock::now();
            std::vector<std::pair<Alike*, std::uint64_t>> told;
            for (auto& [key, a] : seen_) {
                if (a.held == 0 || now - a.window < std::chrono::seconds(1)) continue;
                told.emplace_back(&a, a.held);
                a.held = 0;
                a.storming = true;
                a.window = now;
                a.count = 0;
            }
            for (auto& [a, held] : told) {
                // The sample is the first line held back; the count is of the others.
                const std::string line =
                    held == 1 ? a->sample
                              : fmt::format("{} \u2026 and {} more like it", a->sample, held - 1);
                const spdlog::details::log_msg summary(a->logger, a->level, line);
                next_->log(summary);
            }
        }
    }

    bool held_any() const {
        return std::any_of(seen_.begin(), seen_.end(),
                           [](const auto& kv) { return kv.second.held > 0; });
    }
    Clock::time_point earliest_window() const {
        auto earliest = Clock::time_point::max();
        for (const auto& [key, a] : seen_) {
            if (a.held > 0) earliest = std::min(earliest, a.window);
        }
        return earliest;
    }

    static constexpr std::size_t kMaxKeys = 1024;
    std::shared_ptr<spdlog::sinks::sink> next_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::unordered_map<std::string, Alike> seen_;
    bool flusher_ = false;
};

struct Registry {
    std::mutex mutex;
    // Every target logger writes into this one sink, so console and captures see the same lines.
    std::shared_ptr<spdlog::sinks::dist_sink_mt> fanout =
        std::make_shared<spdlog::sinks::dist_sink_mt>();
    std::shared_ptr<GuardSink> guard = std::make_shared<GuardSink>(fanout);
    std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
    std::shared_ptr<spdlog::sinks::sink> console;
    spdlog::level::level_enum level = spdlog::level::info;
    int captures = 0;
};

Registry& registry() {
    static Registry* r = new Registry();  // never destroyed: loggers may be used during exit
    return *r;
}

// While a capture is alive loggers pass everything, because a logger drops messages below its own
// level before any sink sees them.
spdlog::level::level_enum effective_level(const Registry& r) {
    return r.captures > 0 ? spdlog::level::trace : r.level;
}

// The caller must already hold r.mutex.
void apply_level_locked(Registry& r) {
    for (auto& [name, logger] : r.loggers) logger->set_level(effective_level(r));
}

bool no_color() {
    const char* v = std::getenv("NO_COLOR");
    return v != nullptr && *v != '\0';
}

}  // namespace

// May be called again: the new console sink replaces the old one, and a level set earlier stays if
// the variable is now unset or empty.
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
    // The console filters by the configured level, not the effective one, so a live capture does
    // not flood it with trace lines.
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
        auto logger = std::make_shared<spdlog::logger>(std::string(name), r.guard);
        logger->set_level(effective_level(r));
        logger->flush_on(spdlog::level::warn);
        it = r.loggers.emplace(std::string(name), std::move(logger)).first;
    }
    return *it->second;
}

// base_sink holds mutex_ while it calls sink_it_, so snapshot and reset take the same lock;
// snapshot returns a copy that later logging cannot change.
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
        // The message only views its name and payload during this call, hence the string copies.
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

// With two captures alive, destroying one leaves the count at 1 and loggers stay at trace; the
// last one restores r.level.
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

// Level, target and text must all match exactly; any_contains is the substring search.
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
