#pragma once
// How a feed's link to its source stands, as the user is shown it: connecting, live (data arrives
// on the current connection), or retrying after a failure (its step and cause, and the wait
// before the next try). A session is connected from start to stop, whatever its link does; this
// is what tells a trader whether the data on screen is flowing.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace quorvane::feed {

struct LinkState {
    enum class Kind { Connecting, Live, Retrying };
    Kind kind = Kind::Connecting;
    std::string
        detail;  // retrying: the failed step and its cause, e.g. "connect: Connection refused"
    std::optional<std::chrono::milliseconds> retry_in;  // retrying: the wait before the next try

    bool operator==(const LinkState&) const = default;
};

const char* link_kind_name(LinkState::Kind kind);  // "connecting", "live", "retrying"

// Where a session's feed reports its link. Feeds report from any thread; the session opens it
// once it has announced itself, which passes on the latest state and every change after it, and
// closes it when the session stops, after which reports go nowhere. Repeats are not passed on.
class LinkReport {
  public:
    using Listener = std::function<void(const LinkState&)>;

    void report(LinkState state);
    void report(LinkState::Kind kind) { report(LinkState{kind, {}, std::nullopt}); }
    void open(Listener listener);
    void close();

    std::optional<LinkState> last() const;
    bool live() const;

  private:
    mutable std::mutex mutex_;
    std::optional<LinkState> last_;
    Listener listener_;
    bool closed_ = false;
};

using LinkReportPtr = std::shared_ptr<LinkReport>;

}  // namespace quorvane::feed
