#include "quorvane/devkit/test_support.hpp"
#include "quorvane/rt/batching_executor.hpp"
#include "quorvane/rt/channel.hpp"
#include "quorvane/rt/mutex.hpp"
#include "quorvane/rt/race.hpp"
#include "quorvane/rt/stop.hpp"
#include "quorvane/rt/task.hpp"
#include "quorvane/rt/task_set.hpp"
#include "quorvane/rt/tokens.hpp"
#include "quorvane/rt/watch.hpp"

#include <gtest/gtest.h>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <thread>

namespace quorvane::rt {
namespace {

using namespace std::chrono_literals;

// Runs a coroutine on a strand of the runtime and waits for its result (with a generous
// deadline so that a hang fails the test instead of the whole run).
template <class T>
T run(Runtime& rt, asio::awaitable<T> body) {
    auto fut = asio::co_spawn(asio::make_strand(rt.executor()), std::move(body), asio::use_future);
    if (fut.wait_for(20s) != std::future_status::ready) {
        ADD_FAILURE() << "coroutine did not finish";
        std::abort();
    }
    return fut.get();
}

asio::awaitable<void> sleep(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
}

class RuntimeTest : public ::testing::Test {
  protected:
    Runtime rt{2};
};

TEST_F(RuntimeTest, ChannelDeliversEverythingThenEndsWhenSendersAreGone) {
    auto [tx, rx] = channel<int>(rt.executor(), 4);
    // The producer outruns the capacity: it must wait, and nothing may be lost.
    auto producer = TaskHandle::spawn(
        rt.executor(),
        [](Sender<int> tx) -> asio::awaitable<void> {
            Sender<int> second = tx;
            for (int i = 0; i < 100; ++i) {
                const bool sent = co_await (i % 2 ? tx : second).send(i);
                EXPECT_TRUE(sent);
            }
        }(std::move(tx)),
        "producer");
    auto got = run(rt, [](Receiver<int> rx) -> asio::awaitable<std::vector<int>> {
        std::vector<int> out;
        co_await sleep(20ms);  // let the channel fill up first
        for (;;) {
            auto v = co_await rx.recv();
            if (!v) break;
            out.push_back(*v);
        }
        // The end is sticky.
        auto after = co_await rx.recv();
        EXPECT_FALSE(after);
        co_return out;
    }(std::move(rx)));
    ASSERT_EQ(got.size(), 100u);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(got[i], i);
    run(rt, producer.join());
}

TEST_F(RuntimeTest, SenderLearnsThatReceiverIsGoneEvenWhileWaiting) {
    auto [tx, rx] = channel<int>(rt.executor(), 1);
    auto result = std::make_shared<std::vector<bool>>();
    auto producer =
        TaskHandle::spawn(rt.executor(), [](Sender<int> tx, auto result) -> asio::awaitable<void> {
            result->push_back(co_await tx.send(1));  // fits
            result->push_back(co_await tx.send(2));  // waits until the receiver goes
            result->push_back(co_await tx.send(3));  // closed at once
        }(std::move(tx), result));
    run(rt, sleep(30ms));
    EXPECT_FALSE(producer.is_finished());
    rx.close();
    run(rt, producer.join());
    EXPECT_EQ(*result, (std::vector<bool>{true, false, false}));
}

TEST_F(RuntimeTest, AbortEndsTaskBlockedOnFullChannel) {
    auto [tx, rx] = channel<int>(rt.executor(), 1);
    auto task = TaskHandle::spawn(rt.executor(), [](Sender<int> tx) -> asio::awaitable<void> {
        for (;;) co_await tx.send(0);
    }(std::move(tx)));
    run(rt, sleep(20ms));
    EXPECT_FALSE(task.is_finished());
    task.abort();
    run(rt, task.join());
    EXPECT_TRUE(task.is_finished());
    // The aborted task's sender is gone: the receiver gets the buffered value, then the end.
    EXPECT_TRUE(run(rt, rx.recv()));
    EXPECT_FALSE(run(rt, rx.recv()));
}

TEST_F(RuntimeTest, WatchWakesOnChangeAndTreatsGoneSenderAsEnd) {
    auto [tx, rx] = watch<bool>(rt.executor(), false);
    auto second = tx.subscribe();
    auto waiter =
        TaskHandle::spawn(rt.executor(), [](WatchReceiver<bool> rx) -> asio::awaitable<void> {
            const bool first = co_await rx.changed();
            EXPECT_TRUE(first);
            EXPECT_TRUE(rx.borrow());
            const bool second = co_await rx.changed();
            EXPECT_FALSE(second);  // sender gone
        }(std::move(rx)));
    run(rt, sleep(10ms));
    EXPECT_FALSE(waiter.is_finished());
    tx.send(true);
    run(rt, sleep(10ms));
    EXPECT_FALSE(waiter.is_finished());
    tx.close();
    run(rt, waiter.join());
    // A change that happened before waiting is not missed, even after the sender went.
    EXPECT_TRUE(second.has_changed());
    EXPECT_TRUE(run(rt, second.changed()));
    EXPECT_FALSE(run(rt, second.changed()));
    EXPECT_FALSE(second.sender_alive());
}

TEST_F(RuntimeTest, MutexGuardExcludesAcrossAwaitsInArrivalOrder) {
    auto m = std::make_shared<AsyncMutex<std::vector<int>>>(rt.executor());
    std::vector<TaskHandle> tasks;
    for (int i = 0; i < 4; ++i) {
        tasks.push_back(
            TaskHandle::spawn(rt.executor(), [](auto m, int i) -> asio::awaitable<void> {
                // Arrivals 40 ms apart: far beyond the scheduling noise of a loaded machine.
                co_await sleep(std::chrono::milliseconds(40 * i));
                auto g = co_await m->lock();
                g->push_back(i);
                co_await sleep(60ms);  // held across an await, past the next arrival
                g->push_back(i);
            }(m, i)));
    }
    for (auto& t : tasks) run(rt, t.join());
    auto g = m->try_lock();
    ASSERT_TRUE(g);
    EXPECT_EQ(**g, (std::vector<int>{0, 0, 1, 1, 2, 2, 3, 3}));
    EXPECT_FALSE(m->try_lock());
}

TEST_F(RuntimeTest, RaceKeepsEveryFinishedValue) {
    auto [tx, rx] = channel<int>(rt.executor(), 4);
    auto [wtx, wrx] = watch<bool>(rt.executor(), false);
    ASSERT_TRUE(tx.try_send(7));
    wtx.send(true);
    // Both arms are ready: priority picks the first, and the other value is still returned.
    auto r =
        run(rt,
            [](Receiver<int>& rx,
               WatchReceiver<bool>& w) -> asio::awaitable<RaceResult<bool, std::optional<int>>> {
                co_return co_await race(Bias::Priority, w.changed(), rx.recv());
            }(rx, wrx));
    EXPECT_EQ(r.winner, 0u);
    EXPECT_EQ(r.get<0>(), true);
    ASSERT_TRUE(r.get<1>());
    EXPECT_EQ(**r.get<1>(), 7);

    // Only one arm can finish: the other is cancelled and yields nothing.
    auto t =
        run(rt, [](Receiver<int>& rx) -> asio::awaitable<RaceResult<bool, std::optional<int>>> {
            co_return co_await race(
                Bias::None,
                []() -> asio::awaitable<bool> {
                    co_await sleep(10ms);
                    co_return true;
                }(),
                rx.recv());
        }(rx));
    EXPECT_EQ(t.winner, 0u);
    EXPECT_FALSE(t.get<1>());
    // The cancelled receive consumed nothing.
    ASSERT_TRUE(tx.try_send(8));
    EXPECT_EQ(run(rt, rx.recv()), 8);
}

TEST_F(RuntimeTest, RaceOfThreeAndCancellationFromOutside) {
    auto [tx, rx] = channel<int>(rt.executor(), 1);
    auto [wtx, wrx] = watch<bool>(rt.executor(), false);
    auto task = TaskHandle::spawn(
        rt.executor(), [](Receiver<int> rx, WatchReceiver<bool> w) -> asio::awaitable<void> {
            co_await race(Bias::None, w.changed(), rx.recv(), []() -> asio::awaitable<int> {
                co_await sleep(60s);
                co_return 0;
            }());
            ADD_FAILURE() << "race should have been cancelled";
        }(std::move(rx), std::move(wrx)));
    run(rt, sleep(20ms));
    task.abort();
    run(rt, task.join());
    EXPECT_TRUE(task.is_finished());
}

// A parent whose abort came while it waited on something that swallows errors (a timer read
// with use_tuple) is cancelled already when it reaches the join, and aborted again while it
// waits there: the child still ends first.
TEST_F(RuntimeTest, JoinToEndOutlastsAbortsOfTheParentBeforeAndDuringTheWait) {
    auto [release_tx, release_rx] = watch<bool>(rt.executor(), false);
    auto saw_child_end = std::make_shared<std::atomic<bool>>(false);
    auto parent = TaskHandle::spawn(
        rt.executor(),
        [](WatchReceiver<bool> release, auto saw) -> asio::awaitable<void> {
            auto ex = co_await asio::this_coro::executor;
            auto child = TaskHandle::spawn(
                ex,
                [](WatchReceiver<bool> release) -> asio::awaitable<void> {
                    co_await release.wait_for([](bool v) { return v; });
                }(release),
                "child");
            asio::steady_timer t(ex, 20s);
            co_await t.async_wait(use_tuple);  // ended by the abort, without a throw
            co_await clear_cancellation();
            co_await child.join_to_end();
            saw->store(child.is_finished());
        }(release_rx, saw_child_end),
        "parent");
    run(rt, sleep(20ms));
    parent.abort();
    run(rt, sleep(20ms));
    parent.abort();  // again, while it waits for the child
    run(rt, sleep(20ms));
    EXPECT_FALSE(parent.is_finished()) << "the parent left before its child ended";
    release_tx.send(true);
    run(rt, parent.join());
    EXPECT_TRUE(saw_child_end->load());
}

// A task that waits until told, and says whether it was cut short.
asio::awaitable<void> wait_for_release(WatchReceiver<bool> release,
                                       std::shared_ptr<std::atomic<int>> ended) {
    try {
        co_await release.wait_for([](bool v) { return v; });
    } catch (...) {
        ++*ended;
        throw;
    }
    ++*ended;
}

TEST_F(RuntimeTest, TaskSetOwnsItsTasksToTheEnd) {
    auto [release_tx, release_rx] = watch<bool>(rt.executor(), false);
    auto ended = std::make_shared<std::atomic<int>>(0);
    TaskSet set;
    set.spawn(
        rt.executor(), []() -> asio::awaitable<void> { co_return; }(), "quick");
    for (int i = 0; i < 3; ++i)
        set.spawn(rt.executor(), wait_for_release(release_rx, ended), "waiting");
    ASSERT_TRUE(quorvane::testing::eventually([&] { return set.running() == 3; }))
        << "finished tasks are forgotten";
    EXPECT_FALSE(set.wait_idle(20ms));

    run(rt, [](TaskSet& set) -> asio::awaitable<void> { co_await set.stop(); }(set));
    EXPECT_EQ(ended->load(), 3) << "stop() returns once every task has ended";
    EXPECT_EQ(set.running(), 0u);

    // A task that comes after the stop is not left running.
    auto late = set.spawn(rt.executor(), wait_for_release(release_rx, ended), "late");
    run(rt, late.join());
    EXPECT_EQ(ended->load(), 4);
    EXPECT_EQ(set.running(), 0u);
}

TEST_F(RuntimeTest, TaskSetStopForNamesWhatCouldNotBeEnded) {
    TaskSet set;
    // Stuck in a blocking call, which no abort reaches.
    set.spawn(
        rt.executor(),
        []() -> asio::awaitable<void> {
            std::this_thread::sleep_for(300ms);
            co_return;
        }(),
        "blocked");
    auto [release_tx, release_rx] = watch<bool>(rt.executor(), false);
    set.spawn(rt.executor(), wait_for_release(release_rx, std::make_shared<std::atomic<int>>(0)),
              "abortable");
    run(rt, sleep(20ms));
    EXPECT_EQ(set.stop_for(50ms), std::vector<std::string>{"blocked"});
}

// What StopSignal::race hands back for each order of events.
TEST_F(RuntimeTest, StopSignalRaceGivesTheWorkOrTheChange) {
    enum class Signal { Untouched, Stop, SenderGone, OtherValue };
    enum class Done { Never, AtOnce, Later };  // when the work could finish
    struct Case {
        const char* name;
        Signal before;               // what the signal did before the race began
        std::optional<bool> during;  // a value sent while the work waits
        Done done;
        std::optional<int> result;  // what the race gives
        bool requested;             // what requested() says after it
        bool work_started;
    };
    const Case cases[] = {
        {"work first", Signal::Untouched, std::nullopt, Done::Later, 7, false, true},
        {"stop already requested", Signal::Stop, std::nullopt, Done::AtOnce, std::nullopt, true,
         false},
        {"sender already gone", Signal::SenderGone, std::nullopt, Done::AtOnce, std::nullopt, true,
         false},
        {"stop while working", Signal::Untouched, true, Done::Never, std::nullopt, true, true},
        {"another value while working", Signal::Untouched, false, Done::Never, std::nullopt, false,
         true},
        // Both finish together: what the work made is not lost.
        {"work done as the signal changes", Signal::OtherValue, std::nullopt, Done::AtOnce, 7,
         false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto [stop_tx, stop] = stop_signal(rt.executor());
        auto [release_tx, release_rx] = watch<bool>(rt.executor(), c.done == Done::AtOnce);
        auto started = std::make_shared<std::atomic<bool>>(false);
        if (c.before == Signal::Stop) stop_tx.send(true);
        if (c.before == Signal::OtherValue) stop_tx.send(false);
        if (c.before == Signal::SenderGone) stop_tx.close();
        auto raced = asio::co_spawn(
            asio::make_strand(rt.executor()),
            [](StopSignal stop, WatchReceiver<bool> release,
               std::shared_ptr<std::atomic<bool>> started) -> asio::awaitable<std::optional<int>> {
                co_return co_await stop.race(
                    [](WatchReceiver<bool> release, auto started) -> asio::awaitable<int> {
                        started->store(true);
                        co_await release.wait_for([](bool v) { return v; });
                        co_return 7;
                    }(release, started));
            }(stop, release_rx, started),
            asio::use_future);
        if (c.during || c.done == Done::Later) {
            ASSERT_TRUE(quorvane::testing::eventually([&] { return started->load(); }));
        }
        if (c.during) stop_tx.send(*c.during);
        if (c.done == Done::Later) release_tx.send(true);
        ASSERT_EQ(raced.wait_for(5s), std::future_status::ready);
        EXPECT_EQ(raced.get(), c.result);
        EXPECT_EQ(stop.requested(), c.requested);
        EXPECT_EQ(started->load(), c.work_started);
    }
}

}  // namespace
}  // namespace quorvane::rt

namespace quorvane::rt {
namespace {

// A sender woken for free room and cancelled before it ran must pass the room on.
TEST(ChannelWakeups, CancelledWokenSenderPassesRoomOn) {
    Runtime rt{1};
    // Not a structured binding: the lambda below takes `rx` by reference.
    auto made = channel<int>(rt.executor(), 1);
    auto& tx = made.first;
    auto& rx = made.second;
    ASSERT_TRUE(tx.try_send(0));
    auto send_one = [](Sender<int> tx, int v) -> asio::awaitable<void> { co_await tx.send(v); };
    auto a = TaskHandle::spawn(rt.executor(), send_one(tx, 1));
    run(rt, sleep(10ms));  // A parks first
    auto b = TaskHandle::spawn(rt.executor(), send_one(tx, 2));
    run(rt, sleep(10ms));
    tx.reset();
    std::promise<std::optional<int>> taken;
    asio::post(rt.executor(), [&] {
        a.abort();                       // queued on A's strand first...
        taken.set_value(rx.try_recv());  // ...then A is woken for the freed slot
    });
    EXPECT_EQ(taken.get_future().get(), 0);
    auto next = run(rt, [](Receiver<int>& rx) -> asio::awaitable<std::optional<int>> {
        auto r = co_await race(Bias::None, rx.recv(), []() -> asio::awaitable<bool> {
            co_await sleep(2s);
            co_return true;
        }());
        co_return r.get<0>() ? *r.get<0>() : std::optional<int>{-1};
    }(rx));
    EXPECT_EQ(next, 2);
    run(rt, a.join());
    run(rt, b.join());
}

TEST(ChannelWakeups, CloseEndsAWaitingReceive) {
    Runtime rt{2};
    auto [tx, rx] = channel<int>(rt.executor(), 1);
    auto rxp = std::make_shared<Receiver<int>>(std::move(rx));
    auto got = std::make_shared<std::optional<std::optional<int>>>();
    auto t = TaskHandle::spawn(rt.executor(), [](auto rx, auto got) -> asio::awaitable<void> {
        *got = co_await rx->recv();
    }(rxp, got));
    run(rt, sleep(10ms));
    asio::post(rt.executor(), [rxp] { rxp->close(); });
    run(rt, t.join());
    ASSERT_TRUE(got->has_value());
    EXPECT_FALSE(got->value());
}

TEST(ChannelWakeups, WaitFilledWakesAtTheThresholdOrTheEnd) {
    Runtime rt{2};
    auto [tx, rx] = channel<int>(rt.executor(), 8);
    auto rxp = std::make_shared<Receiver<int>>(std::move(rx));
    auto woke = std::make_shared<std::atomic<int>>(0);
    auto waiter = TaskHandle::spawn(rt.executor(), [](auto rx, auto woke) -> asio::awaitable<void> {
        co_await rx->wait_filled(3);
        woke->store(1);
    }(rxp, woke));
    run(rt, [](Sender<int>& tx) -> asio::awaitable<void> {
        co_await tx.send(1);
        co_await tx.send(2);
    }(tx));
    run(rt, sleep(30ms));
    EXPECT_EQ(woke->load(), 0) << "two values must not wake a wait for three";
    run(rt, [](Sender<int>& tx) -> asio::awaitable<void> { co_await tx.send(3); }(tx));
    run(rt, waiter.join());
    EXPECT_EQ(woke->load(), 1);

    // A wait cut short by a race leaves plain receives waking per value again.
    auto rx_ok = run(rt, [](auto rx) -> asio::awaitable<bool> {
        while (rx->try_recv()) {
        }
        auto r = co_await race(
            Bias::Priority,
            [](auto rx) -> asio::awaitable<bool> {
                co_await rx->wait_filled(5);
                co_return true;
            }(rx),
            [](std::chrono::milliseconds d) -> asio::awaitable<bool> {
                co_await sleep(d);
                co_return true;
            }(20ms));
        co_return !std::get<0>(r.values).has_value();
    }(rxp));
    EXPECT_TRUE(rx_ok) << "the wait for five values must have lost to the timer";
    auto next = TaskHandle::spawn(rt.executor(), [](auto rx, auto woke) -> asio::awaitable<void> {
        auto v = co_await rx->recv();
        woke->store(v ? *v : -1);
    }(rxp, woke));
    run(rt, [](Sender<int>& tx) -> asio::awaitable<void> { co_await tx.send(42); }(tx));
    run(rt, next.join());
    EXPECT_EQ(woke->load(), 42);

    // Every sender gone: the wait ends although the threshold was never reached.
    auto last = TaskHandle::spawn(rt.executor(), [](auto rx, auto woke) -> asio::awaitable<void> {
        co_await rx->wait_filled(8);
        woke->store(7);
    }(rxp, woke));
    run(rt, sleep(10ms));
    asio::post(rt.executor(), [tx = std::move(tx)]() mutable { tx.reset(); });
    run(rt, last.join());
    EXPECT_EQ(woke->load(), 7);
}

TEST(BatchingExecutor, CompletionsPostedWhileABatchRunsJoinItInOrderWithoutNesting) {
    // A loop whose every wait completes at once, as reads of messages already buffered do: each
    // completion is posted to the loop's executor.
    asio::io_context ctx(1);
    const BatchingExecutor batched(ctx.get_executor());
    constexpr int kSteps = 1000;
    std::vector<int> order;
    std::uintptr_t lowest = UINTPTR_MAX, highest = 0;
    asio::co_spawn(
        ctx,
        [&]() -> asio::awaitable<void> {
            for (int i = 0; i < kSteps; ++i) {
                auto token = asio::bind_executor(batched, asio::use_awaitable);
                co_await asio::post(token);
                int marker = i;
                const auto here = reinterpret_cast<std::uintptr_t>(&marker);
                lowest = std::min(lowest, here);
                highest = std::max(highest, here);
                order.push_back(marker);
            }
        },
        asio::detached);
    int turns = 0;
    while (ctx.run_one()) ++turns;

    ASSERT_EQ(order.size(), static_cast<std::size_t>(kSteps));
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
    EXPECT_LT(turns, 10) << "the completions were not taken within one turn of the runtime";
    EXPECT_LT(highest - lowest, 64u * 1024u) << "the loop was resumed from inside itself";
}

}  // namespace
}  // namespace quorvane::rt
