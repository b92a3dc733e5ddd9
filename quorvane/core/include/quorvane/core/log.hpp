#pragma once
// One logging facility for the whole program. Each module logs through a logger named after its
// module path ("quorvane::ws_client"), which the line format shows as the record's target.
#include <spdlog/spdlog.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::log {

enum class Output { Stdout, Stderr };

// Installs the console sink. Colour unless NO_COLOR is set and not empty; INFO and above unless
// QUORVANE_LOG names another level (trace, debug, info, warn, error, off).
void init(Output output);

// The console's level by name (trace, debug, info, warn, error, off); false, and nothing
// changed, for any other name.
bool set_level(std::string_view name);

// The logger of one target. Cheap to call repeatedly; modules keep the reference.
spdlog::logger& target(std::string_view name);

struct Record {
    spdlog::level::level_enum level;
    std::string target;
    std::string text;
};

// Captures every record (all levels) while it lives, for tests that assert log lines.
class Capture {
  public:
    Capture();
    ~Capture();
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;

    std::vector<Record> records() const;
    // Records of this target and level whose text equals `text` exactly.
    std::size_t count(spdlog::level::level_enum level, std::string_view target,
                      std::string_view text) const;
    bool contains(spdlog::level::level_enum level, std::string_view target,
                  std::string_view text) const {
        return count(level, target, text) > 0;
    }
    // Any record, of any level or target, containing `fragment`.
    bool any_contains(std::string_view fragment) const;
    void clear();

  private:
    struct Sink;
    std::shared_ptr<Sink> sink_;
};

}  // namespace quorvane::log
