#pragma once
// The one waiting mechanism under the channel, watch and mutex: an operation checks a condition
// under its owner's mutex and, when it does not hold yet, parks its completion handler in a
// list until the owner wakes it. Parked waits honour per-operation cancellation. (Asio's own
// experimental channels lose buffer state when a waiting receive is cancelled in this Boost
// release, and close() drops buffered values, so they cannot carry "nothing is ever lost".)
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>

#include <algorithm>
#include <deque>
#include <memory>
#include <mutex>

namespace quorvane::rt::detail {

namespace asio = boost::asio;

// A parked completion handler. Completion is always posted to the handler's own executor,
// never run inline: the waker holds the owner's mutex.
struct Waiter {
    virtual ~Waiter() = default;
    virtual void complete(boost::system::error_code ec) = 0;
};

template <class Handler>
struct HandlerWaiter final : Waiter {
    HandlerWaiter(Handler h, asio::any_io_executor fb)
        : handler(std::move(h)), fallback(std::move(fb)) {}
    void complete(boost::system::error_code ec) override {
        auto ex = asio::get_associated_executor(handler, fallback);
        asio::post(ex, [h = std::move(handler), ec]() mutable { std::move(h)(ec); });
    }
    Handler handler;
    asio::any_io_executor fallback;
};

inline void complete(const std::shared_ptr<Waiter>& w, boost::system::error_code ec) {
    w->complete(ec);
}

// Guarded by the owner's mutex.
class WaitList {
  public:
    void push(std::shared_ptr<Waiter> w) { list_.push_back(std::move(w)); }
    bool remove(const Waiter* w) {
        auto it =
            std::find_if(list_.begin(), list_.end(), [w](const auto& p) { return p.get() == w; });
        if (it == list_.end()) return false;
        list_.erase(it);
        return true;
    }
    bool wake_one() {
        if (list_.empty()) return false;
        auto w = std::move(list_.front());
        list_.pop_front();
        complete(std::move(w), {});
        return true;
    }
    void wake_all() {
        while (wake_one()) {
        }
    }
    bool empty() const { return list_.empty(); }

  private:
    std::deque<std::shared_ptr<Waiter>> list_;
};

// Completes with success once `ready()` (called with s->mutex held, and free to act on the
// state) returns true; with operation_aborted if cancelled first. State needs `mutex` and `ex`.
template <class State, class Ready, class Token>
auto async_wait_until(std::shared_ptr<State> s, WaitList State::*list, Ready ready, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code)>(
        [s = std::move(s), list, ready = std::move(ready)](auto handler) mutable {
            auto slot = asio::get_associated_cancellation_slot(handler);
            std::shared_ptr<Waiter> w =
                std::make_shared<HandlerWaiter<decltype(handler)>>(std::move(handler), s->ex);
            // The slot is armed before the waiter can be seen by a waker, so a wake-up never
            // races the assignment. (Operations and emits of one task share its strand.)
            if (slot.is_connected()) {
                slot.assign([s, list, weak = std::weak_ptr<Waiter>(w)](asio::cancellation_type) {
                    auto w = weak.lock();
                    if (!w) return;
                    std::unique_lock lock(s->mutex);
                    if (!(s.get()->*list).remove(w.get())) return;
                    lock.unlock();
                    complete(std::move(w), asio::error::operation_aborted);
                });
            }
            std::unique_lock lock(s->mutex);
            if (ready()) {
                lock.unlock();
                if (slot.is_connected()) slot.clear();
                complete(std::move(w), {});
                return;
            }
            (s.get()->*list).push(std::move(w));
        },
        token);
}

}  // namespace quorvane::rt::detail
