#include "quorvane/feed/link.hpp"

#include "quorvane/core/text.hpp"

namespace quorvane::feed {

const char* link_kind_name(LinkState::Kind kind) {
    switch (kind) {
        case LinkState::Kind::Connecting:
            return "connecting";
        case LinkState::Kind::Live:
            return "live";
        case LinkState::Kind::Retrying:
            return "retrying";
    }
    return "connecting";
}

// The listener is called under the lock, so that its calls come in the order of the reports.
void LinkReport::report(LinkState state) {
    // The detail may carry a peer's words (a refusal, a close reason): shown as they are, but
    // never more than a line of clean text.
    state.detail = log_text(clean_text(state.detail));
    std::lock_guard lock(mutex_);
    if (closed_ || last_ == state) return;
    last_ = std::move(state);
    if (listener_) listener_(*last_);
}

void LinkReport::open(Listener listener) {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    listener_ = std::move(listener);
    if (last_) listener_(*last_);
}

void LinkReport::close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    listener_ = nullptr;
}

std::optional<LinkState> LinkReport::last() const {
    std::lock_guard lock(mutex_);
    return last_;
}

bool LinkReport::live() const {
    std::lock_guard lock(mutex_);
    return last_ && last_->kind == LinkState::Kind::Live;
}

}  // namespace quorvane::feed
