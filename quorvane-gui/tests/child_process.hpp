/*
 * Starts a program with fork and exec and lets a test talk to it line by line: write_line feeds
 * its input, read_line takes lines from its output, and wait polls for its end. The pipe ends, the
 * unread output and the exit code are kept in the object without a lock, so calls on one object
 * must not overlap. For an orderly end a test calls close_stdin or terminate and then wait; a
 * child not yet reaped when the object goes is killed.
 */
#pragma once
// A program run as a child with pipes on its standard input and output, for end-to-end tests.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quorvane::gui::testing {

class ChildProcess {
  public:
    ChildProcess(const std::string& path, const std::vector<std::string>& args,
                 const std::map<std::string, std::string>& env) {
        int in[2], out[2];
        // Close-on-exec keeps the original pipe ends out of the program. The dup2 copies on 0 and
        // 1 do not carry the flag and stay open. If the child held its own copy of in[1], it would
        // not see the end of its input.
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) std::abort();
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in[0], STDIN_FILENO);
            ::dup2(out[1], STDOUT_FILENO);
            // Added to the inherited environment, replacing variables of the same name.
            for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
            std::vector<char*> argv{const_cast<char*>(path.c_str())};
            for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            ::execv(path.c_str(), argv.data());
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        // With the child's two ends closed here, end of file can arrive on stdout_ when the child
        // exits.
        stdin_ = in[1];
        stdout_ = out[0];
    }
    ~ChildProcess() {
        close_stdin();
        // A pid already reaped by wait may belong to another process by now, so it is not
        // signalled.
        if (pid_ > 0 && !exit_code_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (stdout_ >= 0) ::close(stdout_);
    }

    // A line cut short would be another command than the test meant: all of it, or a failure.
    void write_line(const std::string& line) {
        const std::string text = line + "\n";
        std::size_t done = 0;
        // One write may take only part of the text; done marks where the next one starts.
        while (done < text.size()) {
            const ssize_t n = ::write(stdin_, text.data() + done, text.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                ADD_FAILURE() << "cannot write to the child's input: " << std::strerror(errno);
                return;
            }
            done += static_cast<std::size_t>(n);
        }
    }
    void close_stdin() {
        if (stdin_ >= 0) ::close(stdin_);
        // Makes a second call, such as the destructor's, do nothing.
        stdin_ = -1;
    }
    void terminate() { ::kill(pid_, SIGTERM); }
    pid_t pid() const { return pid_; }

    // The next line of output, or nothing once the time is up or the output ended.
    std::optional<std::string> read_line(std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            // Looked at before the clock, so a line already held is returned even with a limit of
            // zero. From "a\nb" it returns "a" and keeps "b".
            if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
                std::string line = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd p{stdout_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char buf[65536];
            const auto n = ::read(stdout_, buf, sizeof buf);
            // An unfinished last line stays in buffer_ and is not returned.
            if (n <= 0) return std::nullopt;
            buffer_.append(buf, static_cast<std::size_t>(n));
        }
    }

    // The exit code once the child has ended within the limit.
    std::optional<int> wait(std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!exit_code_ && std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                // A death by signal is reported the shell's way: SIGKILL, 9, gives 137.
                exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                break;
            }
            ::usleep(5000);
        }
        return exit_code_;
    }

  private:
    pid_t pid_ = -1;
    int stdin_ = -1;
    int stdout_ = -1;
    std::string buffer_;
    std::optional<int> exit_code_;
};

}  // namespace quorvane::gui::testing
