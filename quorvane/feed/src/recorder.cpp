/*
 * Buffers timestamped entries in memory and writes them to a file from a thread of its own.
 * connection() creates the file and header on its first call, and add() ignores entries until
 * then. add() fills pending_ under mutex_; run() swaps the whole list out and writes it unlocked,
 * so callers do not wait for the disk. The first failure, from either side, goes through
 * stop_with() under the lock and then tell_failure() outside it; after that nothing more is
 * accepted.
 */
#include "quorvane/feed/recorder.hpp"

#include "quorvane/core/log.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

namespace quorvane::feed {

namespace {

spdlog::logger& rec_log() {
    static spdlog::logger& l = log::target("quorvane::recorder");
    return l;
}

// Batches smaller than this wait for the writer's next round, at most this long.
constexpr std::size_t kWriteSoonBytes = 64 * 1024;
constexpr std::chrono::milliseconds kWriteEvery{200};

std::string utc_now() {
    const auto now = std::chrono::system_clock::now();
    const std::time_t secs = std::chrono::system_clock::to_time_t(now);
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() %
        1000;
    std::tm tm{};
    gmtime_r(&secs, &tm);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", tm.tm_year + 1900,
                       tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
}

// The whole buffer, or the first error. Whole entries go out in one call each round, so a short
// write leaves at worst the last entry cut, which a reader reports and stops before.
Result<void> write_all(int fd, std::span<const std::uint8_t> bytes) {
    // A write may take only part of the buffer: if 60 of 100 bytes go out, the next call starts at
    // byte 60 with 40 left. An interrupted call is simply repeated.
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return make_error(std::strerror(errno));
        }
        done += static_cast<std::size_t>(n);
    }
    return {};
}

}  // namespace

Result<std::shared_ptr<Recorder>> Recorder::open(std::string path) {
    const auto refuse = [&path](const std::string& why) {
        return make_error(fmt::format("Cannot record to {}: {}", path, why));
    };
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        // Yesterday's recording, or anything else of the user's: never lost to a mistyped run.
        if (S_ISREG(st.st_mode) && st.st_size > 0)
            return refuse("the file exists already, and a recording is never overwritten");
        if (::access(path.c_str(), W_OK) != 0) return refuse(std::strerror(errno));
    } else {
        // Only a missing path may go on to the folder check; any other error, such as a parent
        // that may not be searched, refuses the recording.
        if (errno != ENOENT) return refuse(std::strerror(errno));
        const auto slash = path.find_last_of('/');
        // The slash is kept so that a file in the root works: "/a.rec" gives "/", "day/a.rec"
        // gives "day/", and "a.rec" gives the current folder.
        const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
        if (::access(folder.c_str(), W_OK | X_OK) != 0) return refuse(std::strerror(errno));
    }
    return std::shared_ptr<Recorder>(new Recorder(std::move(path)));
}

Recorder::Recorder(std::string path) : path_(std::move(path)) {
    // Started in the body, once every member the thread uses has been initialised.
    writer_ = std::thread([this] { run(); });
}

Recorder::~Recorder() {
    {
        std::lock_guard lock(mutex_);
        closing_ = true;
    }
    wake_.notify_all();
    // The writer makes a last round before it returns, so the descriptor may be closed only after
    // the join.
    writer_.join();
    if (fd_ >= 0) ::close(fd_);
}

// O_EXCL makes the check and the creation one step, so a file that appeared since open() is
// noticed. It is then used only if it still has no contents to lose. On failure the recording is
// already stopped and the caller has only to tell the listener.
bool Recorder::create_file(const std::string& header) {
    // A file made here is new; one that was there at open was empty (or is not a regular file,
    // such as a pipe) and is written from its start.
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd_ < 0 && errno == EEXIST) {
        struct stat st {};
        if (::stat(path_.c_str(), &st) == 0 && !(S_ISREG(st.st_mode) && st.st_size > 0))
            fd_ = ::open(path_.c_str(), O_WRONLY | O_CLOEXEC);
        else
            errno = EEXIST;
    }
    if (fd_ < 0) {
        const std::string why = errno == EEXIST
                                    ? "the file appeared meanwhile and is not overwritten"
                                    : std::string(std::strerror(errno));
        stop_with(errno == EEXIST ? why : "cannot create it: " + why, why);
        return false;
    }
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(header.data()),
                                              header.size());
    if (auto wrote = write_all(fd_, bytes); !wrote) {
        stop_with("write failed: " + wrote.error().text, wrote.error().text);
        return false;
    }
    return true;
}

void Recorder::connection(FeedProtocol protocol, std::string_view symbol) {
    const std::string_view transport = protocol_name(protocol);
    nlohmann::ordered_json j;
    j["transport"] = transport;
    j["symbol"] = symbol;
    // With the replace handler, invalid UTF-8 in the symbol becomes a replacement character; the
    // default handler would throw.
    const std::string marker =
        j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    {
        std::unique_lock lock(mutex_);
        if (failed_) return;
        if (!started_) {
            started_ = true;
            start_ = Clock::now();
            // On disk before anything else: the file is a recording from its first byte.
            const std::string head = recording::header_line(
                {recording::VERSION, protocol, std::string(symbol), utc_now()});
            if (!create_file(head)) {
                // tell_failure() takes mutex_ itself, so holding it here would deadlock.
                lock.unlock();
                tell_failure();
                return;
            }
            rec_log().info("Recording {} {} to {}", transport, symbol, path_);
        }
    }
    add(recording::EntryKind::Connection,
        {reinterpret_cast<const std::uint8_t*>(marker.data()), marker.size()});
}

void Recorder::add(recording::EntryKind kind, std::span<const std::uint8_t> payload) {
    bool soon = false;
    {
        std::unique_lock lock(mutex_);
        if (failed_ || !started_) return;
        const std::size_t size = recording::ENTRY_HEAD_BYTES + payload.size();
        // Bytes in the writer's hands count too, since they are still in memory until written. One
        // entry over the limit ends the recording rather than leaving a hole in it.
        if (pending_bytes_ + writing_bytes_ + size > MAX_BACKLOG) {
            const auto why =
                fmt::format("the disk cannot keep up ({} MiB waiting)", MAX_BACKLOG >> 20);
            stop_with(why, why);
            lock.unlock();
            tell_failure();
            return;
        }
        // Chunks of a fixed size, never a buffer that doubles: what waits is what is held.
        if (pending_.empty() || pending_.back().size() + size > CHUNK_BYTES) {
            pending_.emplace_back();
            // An entry is never split. With 262,100 bytes in a chunk, one of 100 would pass
            // 262,144 and opens a new chunk; one of 300,000 gets a chunk of its own size.
            pending_.back().reserve(std::max(CHUNK_BYTES, size));
        }
        // Taken under the lock from a steady clock, so offsets never run backwards in the file,
        // even if the system time is changed.
        const auto offset =
            std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start_).count();
        recording::append_entry(pending_.back(), static_cast<std::uint64_t>(offset), kind, payload);
        pending_bytes_ += size;
        soon = pending_bytes_ >= kWriteSoonBytes;
    }
    if (soon) wake_.notify_one();
}

void Recorder::flush() {
    std::unique_lock lock(mutex_);
    // added_ counts flush requests, not entries. The wait ends when the writer has finished a
    // round that began after this request, or when the recording has failed.
    const std::uint64_t want = ++added_;
    wake_.notify_one();
    written_.wait(lock, [&] { return failed_ || flushed_ >= want; });
}

bool Recorder::stopped() const {
    std::lock_guard lock(mutex_);
    return failed_;
}

std::optional<std::string> Recorder::failure() const {
    std::lock_guard lock(mutex_);
    if (!failed_) return std::nullopt;
    return failure_;
}

void Recorder::on_failure(std::function<void(const std::string&)> listener) {
    {
        std::lock_guard lock(mutex_);
        on_failure_ = std::move(listener);
        // A new listener is owed the news even if an earlier one had it; the call below delivers a
        // failure that has already happened.
        told_ = false;
    }
    tell_failure();
}

void Recorder::stop_with(const std::string& cause, const std::string& user_cause) {
    failed_ = true;
    failure_ = "Recording stopped: " + user_cause;
    // Drops only what has not been handed over; a batch the writer has already taken is still
    // written. Waiting flush() calls are woken below, as their entries will never be written.
    pending_.clear();
    pending_bytes_ = 0;
    rec_log().error("Recording to {} stopped: {}; the entries written before stay readable", path_,
                    cause);
    written_.notify_all();
}

void Recorder::tell_failure() {
    std::function<void(const std::string&)> listener;
    std::string text;
    {
        std::lock_guard lock(mutex_);
        if (!failed_ || told_ || !on_failure_) return;
        // Set under the lock before the call, so two threads that see the same failure cannot both
        // tell it.
        told_ = true;
        listener = on_failure_;
        text = failure_;
    }
    // On the writer's thread, or the feed's: nothing the listener does may end the program.
    try {
        listener(text);
    } catch (const std::exception& e) {
        rec_log().error("The recording's failure could not be told: {}", e.what());
    }
}

void Recorder::run() {
    Chunks batch;
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait_for(lock, kWriteEvery, [&] {
            return closing_ || pending_bytes_ >= kWriteSoonBytes || added_ > flushed_;
        });
        // Read under the same lock as the swap: a flush() that arrives during the write gets a
        // higher number and waits for the next round, which holds its entries.
        const std::uint64_t round = added_;
        batch.swap(pending_);
        writing_bytes_ = pending_bytes_;
        pending_bytes_ = 0;
        if (!batch.empty() && !failed_) {
            lock.unlock();
            Result<void> wrote;
            for (const auto& chunk : batch) {
                // fd_ is read without the lock: entries exist only after connection() has made the
                // file, and the descriptor is closed only after this thread has ended.
                wrote = write_all(fd_, chunk);
                if (!wrote) break;
            }
            lock.lock();
            // add() may have stopped the recording during the write; the first cause then stands.
            if (!wrote && !failed_) {
                stop_with("write failed: " + wrote.error().text, wrote.error().text);
                lock.unlock();
                tell_failure();
                lock.lock();
            }
        }
        batch.clear();
        writing_bytes_ = 0;
        flushed_ = round;
        written_.notify_all();
        // Entries added while the lock was released get another round before the thread ends.
        if (closing_ && pending_.empty()) return;
    }
}

}  // namespace quorvane::feed
