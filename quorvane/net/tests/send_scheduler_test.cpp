// Which stream sends next: each case a script of events and the order the streams then get
// their turns (each turn its last, so the list is the whole turn), and who waits for credit.
#include "send_scheduler.hpp"

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace quorvane::quic::detail {
namespace {

// Events, separated by spaces: "r3" stream 3 has data; "b3" it ran out of credit; "c3+" / "c3-"
// credit came, with or without data waiting; "f3" the stream is gone; "m" the front stream had
// its turn and has more; "d" the front stream had its last turn.
void play(SendScheduler& s, const std::string& script) {
    std::istringstream events(script);
    for (std::string e; events >> e;) {
        const auto sid = [&] { return std::stoll(e.substr(1)); };
        switch (e[0]) {
            case 'r':
                s.ready(sid());
                break;
            case 'b':
                s.block(sid());
                break;
            case 'c':
                s.credit(std::stoll(e.substr(1, e.size() - 2)), e.back() == '+');
                break;
            case 'f':
                s.forget(sid());
                break;
            case 'm':
                s.rotate(true);
                break;
            case 'd':
                s.drop_front();
                break;
            default:
                FAIL() << "unknown event " << e;
        }
    }
}

std::vector<std::int64_t> turns(SendScheduler& s) {
    std::vector<std::int64_t> order;
    while (auto f = s.front()) {
        order.push_back(*f);
        s.rotate(false);
    }
    return order;
}

TEST(SendScheduler, TurnsBlockingCreditAndRotation) {
    struct Case {
        const char* script;
        std::vector<std::int64_t> turns;
        std::set<std::int64_t> waiting;  // for credit
    };
    const Case cases[] = {
        {"", {}, {}},
        {"r1 r2 r3", {1, 2, 3}, {}},
        {"r1 r2 r1 r2", {1, 2}, {}},    // ready again keeps its place
        {"r1 r2 r3 m", {2, 3, 1}, {}},  // a turn with more to send goes to the back
        {"r1 r2 r3 m m m", {1, 2, 3}, {}},
        {"r1 r2 r3 d", {2, 3}, {}},    // a last turn leaves the rotation
        {"r1 r2 d r1", {2, 1}, {}},    // and data later joins at the back
        {"r1 r2 r3 b2", {1, 3}, {2}},  // out of credit: out of the turn
        {"r1 b1 r1", {}, {1}},         // ready changes nothing while it waits
        {"r1 r2 b1 c1+", {2, 1}, {}},  // credit with data: back in, at the back
        {"r1 b1 c1-", {}, {}},         // credit with nothing to send: not in the turn
        {"r1 b1 c1- r1", {1}, {}},
        {"r1 r2 f1", {2}, {}},           // gone: out of the turn
        {"r1 b1 f1", {}, {}},            // and out of the wait
        {"r1 b1 f1 r1", {1}, {}},        // a new stream with the number starts clean
        {"d m", {}, {}},                 // turns with nobody in them change nothing
        {"r1 r2 r3 b1 m", {3, 2}, {1}},  // after a block the next stream has the turn
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        SendScheduler s;
        play(s, c.script);
        for (std::int64_t sid = 1; sid <= 3; ++sid)
            EXPECT_EQ(s.waiting_for_credit(sid), c.waiting.contains(sid)) << "stream " << sid;
        EXPECT_EQ(turns(s), c.turns);
    }
}

}  // namespace
}  // namespace quorvane::quic::detail
