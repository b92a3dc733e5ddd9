#pragma once
// Which stream sends next. Streams with data take turns, one packet each, so a busy stream never
// starves a quiet one (a request on one stream is answered while bulk transfers run on others).
// A stream out of the peer's credit waits aside until credit comes, instead of being offered to
// the transport again and again.
#include <cstdint>
#include <deque>
#include <optional>
#include <unordered_set>

namespace quorvane::quic::detail {

class SendScheduler {
  public:
    // The stream has something to send: it joins the back of the turn unless it is already in
    // it or waits for credit.
    void ready(std::int64_t sid);
    // The stream ran out of credit: out of the turn until credit().
    void block(std::int64_t sid);
    // The peer extended the stream's credit; back in the turn if it has something to send.
    void credit(std::int64_t sid, bool has_data);
    // The stream is gone.
    void forget(std::int64_t sid);

    // The stream whose turn it is.
    std::optional<std::int64_t> front() const;
    // The front stream had its turn: to the back if it has more to send, else out.
    void rotate(bool has_more);
    void drop_front();

    bool waiting_for_credit(std::int64_t sid) const { return blocked_.contains(sid); }

  private:
    std::deque<std::int64_t> turn_;
    std::unordered_set<std::int64_t> in_turn_;
    std::unordered_set<std::int64_t> blocked_;
};

}  // namespace quorvane::quic::detail
