#pragma once
// Records what a relay feed receives into a recording file. The feed only appends to a buffer in
// memory; a thread of the recorder's own writes it out, so a slow disk never holds the feed up.
// A write error stops the recording with one error line and leaves the entries already written
// readable; the feed carries on either way.
#include "quorvane/core/recording.hpp"
#include "quorvane/core/result.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace quorvane::feed {

class Recorder {
  public:
    // Opens (creates or truncates) the file at once, so that a path that cannot be written is
    // reported before anything runs. Nothing is written until the first connection.
    static Result<std::shared_ptr<Recorder>> open(std::string path);
    ~Recorder();  // writes out what is buffered, then closes the file
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    // A connection to the relay began. The first one writes the header; every one writes a
    // connection entry, so that a run's reconnects and symbol changes stay visible.
    void connection(FeedProtocol protocol, std::string_view symbol);
    void add(recording::EntryKind kind, std::span<const std::uint8_t> payload);
    void add_text(std::string_view text) {
        add(recording::EntryKind::Text,
            {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
    }

    // Everything added so far is written (or the recording has stopped). For tests and exits.
    void flush();
    bool stopped() const;
    const std::string& path() const { return path_; }

    // What may wait in memory before the recording gives up on a disk that cannot keep up.
    static constexpr std::size_t MAX_BACKLOG = 64 * 1024 * 1024;

  private:
    Recorder(std::string path, int fd);
    void run();
    void stop_with(const std::string& cause);  // under mutex_

    using Clock = std::chrono::steady_clock;
    const std::string path_;
    const int fd_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable written_;
    std::vector<std::uint8_t> pending_;  // whole entries only
    bool started_ = false;
    Clock::time_point start_{};
    bool failed_ = false;
    bool closing_ = false;
    std::uint64_t added_ = 0;    // batches handed to the writer
    std::uint64_t flushed_ = 0;  // batches it has written
    std::thread writer_;
};

using RecorderPtr = std::shared_ptr<Recorder>;

}  // namespace quorvane::feed
