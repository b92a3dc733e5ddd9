#pragma once
// Records what a relay feed receives into a recording file. The feed only appends to a buffer in
// memory; a thread of the recorder's own writes it out, so a slow disk never holds the feed up.
// A write error stops the recording with one error line and leaves the entries already written
// readable; the feed carries on either way, and whoever runs the recording is told (a trader
// who asked for a recording must not learn at the end of the day that it stopped at noon).
//
// An existing recording is never overwritten: a file that is already there and not empty is
// refused when the recorder is opened. The file is made at the run's first connection, with its
// header written at once, so that a process killed at any moment leaves either no file or a
// readable one (at most the last 200 ms of entries are lost).
#include "quorvane/core/protocol.hpp"
#include "quorvane/core/recording.hpp"
#include "quorvane/core/result.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace quorvane::feed {

class Recorder {
  public:
    // Checks at once that the path can be recorded to (its folder exists and may be written,
    // and no recording is there already), so that a bad path is reported before anything runs.
    // Nothing is written until the first connection.
    static Result<std::shared_ptr<Recorder>> open(std::string path);
    ~Recorder();  // writes out what is buffered, then closes the file
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    // A connection to the relay began. The first one makes the file and writes its header; every
    // one writes a connection entry, so that a run's reconnects and symbol changes stay visible.
    void connection(FeedProtocol protocol, std::string_view symbol);
    void add(recording::EntryKind kind, std::span<const std::uint8_t> payload);
    void add_text(std::string_view text) {
        add(recording::EntryKind::Text,
            {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
    }

    // Everything added so far is written (or the recording has stopped). For tests and exits.
    void flush();
    bool stopped() const;
    // Why the recording stopped, as the user is told it ("Recording stopped: No space left on
    // device"); nothing while it runs.
    std::optional<std::string> failure() const;
    // Called once, from whichever thread saw the failure, when the recording stops (at once when
    // it has stopped already). Outside the recorder's lock: it may call failure().
    void on_failure(std::function<void(const std::string&)> listener);
    const std::string& path() const { return path_; }

    // What may wait in memory, the batch being written included, before the recording gives up
    // on a disk that cannot keep up: the recorder never holds more than this plus one chunk.
    static constexpr std::size_t MAX_BACKLOG = 64 * 1024 * 1024;
    static constexpr std::size_t CHUNK_BYTES = 256 * 1024;

  private:
    explicit Recorder(std::string path);
    void run();
    // Under mutex_: `cause` for the log, `user_cause` for the user ("No space left on device").
    void stop_with(const std::string& cause, const std::string& user_cause);
    // Outside mutex_: tells the listener of a failure that stop_with recorded, once.
    void tell_failure();
    bool create_file(const std::string& header);  // under mutex_

    using Clock = std::chrono::steady_clock;
    using Chunks = std::vector<std::vector<std::uint8_t>>;
    const std::string path_;
    int fd_ = -1;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable written_;
    Chunks pending_;  // whole entries only, in chunks of about CHUNK_BYTES
    std::size_t pending_bytes_ = 0;
    std::size_t writing_bytes_ = 0;  // taken by the writer, not yet written
    bool started_ = false;
    Clock::time_point start_{};
    bool failed_ = false;
    std::string failure_;  // the user's text, once failed_
    std::function<void(const std::string&)> on_failure_;
    bool told_ = false;
    bool closing_ = false;
    std::uint64_t added_ = 0;    // batches handed to the writer
    std::uint64_t flushed_ = 0;  // batches it has written
    std::thread writer_;
};

using RecorderPtr = std::shared_ptr<Recorder>;

}  // namespace quorvane::feed
