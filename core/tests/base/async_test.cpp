/*
 * Exercises the primitives that coroutines coordinate with: cancellation tokens, spawned tasks, an
 * unbounded queue, a reply slot, a run-once cell, a reader-writer gate and the runtime's worker
 * threads. The usual pattern is to spawn a coroutine on the test executor, change a primitive from
 * the test thread, then block on the task's result. Handles go into the coroutines by value, and
 * the copies act on the same state as the test's own. Order matters in several cases: the waiter
 * must be parked before the event that should wake it, which is what the short sleeps are for.
 */
#include "base/async_gate.h"
#include "base/async_once.h"
#include "base/cancel_token.h"
#include "base/queue.h"
#include "base/reply_slot.h"
#include "base/task.h"
#include "test_support.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>

using namespace brelvane;
using namespace brelvane::testing;
using namespace std::chrono_literals;

TEST(CancelToken, WaitCompletesOnCancelAndChildrenFollow)
{
    CancelToken parent;
    // Three generations, so the cancel of the top token has to pass through the middle one to
    // reach the waiter on the grandchild.
    CancelToken child = parent.child();
    CancelToken grandchild = child.child();
    EXPECT_FALSE(grandchild.is_cancelled());

    auto waiter = spawn(test_executor(), grandchild.wait(), "wait");
    EXPECT_FALSE(waiter.is_finished());
    parent.cancel();
    parent.cancel();  // idempotent
    EXPECT_TRUE(waiter.wait_blocking().has_value());
    EXPECT_TRUE(child.is_cancelled());
    EXPECT_TRUE(parent.child().is_cancelled()) << "a child of a cancelled token starts cancelled";

    // The parent is a temporary that dies at the end of this statement; the child must stay usable
    // without it.
    CancelToken alone = CancelToken().child();
    alone.cancel();
    EXPECT_TRUE(alone.is_cancelled());
}

TEST(CancelToken, LoserOfARaceIsCancelledCleanly)
{
    CancelToken token;
    auto which = run([](CancelToken token) -> asio::awaitable<size_t> {
        // `||` ends with the first branch to finish and cancels the other. Index 0 is the token
        // and 1 the timer; nothing cancels the token during the 10 ms, so the result is 1.
        auto r = co_await (token.wait() || sleep_for(10ms));
        co_return r.index();
    }(token));
    EXPECT_EQ(which, 1u);

    // The loser's waiter is gone; one parked after it is still woken.
    auto later = spawn(test_executor(), token.wait(), "later");
    token.cancel();
    EXPECT_TRUE(later.wait_blocking().has_value());
    EXPECT_TRUE(token.is_cancelled());
}

TEST(CancelToken, AWaiterThatLeavesFirstKeepsTheOthersParked)
{
    // The first waiter loses its race and leaves while a second still waits.
    auto lose_then_cancel = [](CancelToken token) -> asio::awaitable<size_t> {
        // The 1 ms timer wins and this branch's waiter leaves the token. The cancel on the next
        // line must still find the waiter of the other branch.
        auto r = co_await (token.wait() || sleep_for(1ms));
        token.cancel();
        co_return r.index();
    };
    CancelToken token;
    auto which = run([](CancelToken token, auto lose_then_cancel) -> asio::awaitable<size_t> {
        // `&&` needs both branches, so this ends only if the second waiter is woken. wait() gives
        // no value and drops out of the result, which leaves the index 1.
        co_return co_await (lose_then_cancel(token) && token.wait());
    }(token, lose_then_cancel));
    EXPECT_EQ(which, 1u);
}

TEST(Task, ValueExceptionAndAbort)
{
    auto value = spawn(test_executor(), []() -> asio::awaitable<int> { co_return 42; }(), "value");
    EXPECT_EQ(value.wait_blocking().value(), 42);

    auto failing = spawn(test_executor(), []() -> asio::awaitable<int> {
        throw std::runtime_error("boom");
        // Not reached, but it makes the lambda a coroutine: the throw then happens while the task
        // runs and becomes its error, instead of escaping from the call to the lambda.
        co_return 0;
    }(), "failing");
    auto failed = failing.wait_blocking();
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().message, "failing: boom");

    auto sleeper = spawn(test_executor(), []() -> asio::awaitable<void> { co_await sleep_for(1h); }(), "sleeper");
    // The sleep lasts an hour, so getting past wait_blocking shows that abort interrupts a pending
    // await. The error text is a plain "cancelled", without the task's name in front that an
    // exception gets.
    sleeper.abort();
    auto aborted = sleeper.wait_blocking();
    ASSERT_FALSE(aborted.has_value());
    EXPECT_EQ(aborted.error().message, "cancelled");

    // Awaited from another task, by several waiters.
    auto a = spawn(test_executor(), []() -> asio::awaitable<int> { co_await sleep_for(5ms); co_return 7; }(), "a");
    int sum = run([](Task<int> a) -> asio::awaitable<int> {
        // Waiting does not use up the result: the first wait may last the 5 ms, the second finds
        // the task ended, and both give 7.
        auto x = co_await a.wait();
        auto y = co_await a.wait();
        co_return *x + *y;
    }(a));
    EXPECT_EQ(sum, 14);
}

TEST(UnboundedQueue, ClosesWhenTheLastSenderGoes)
{
    auto [tx, rx] = make_unbounded_queue<int>();
    // Coroutine lambdas take what they use as parameters: captures would die
    // with the temporary lambda before the coroutine runs.
    auto consumer = spawn(test_executor(), [](QueueReceiver<int> rx) -> asio::awaitable<int> {
        int total = 0;
        // The loop tests the optional, not the number, so an item of 0 would not end it. Only a
        // closed and emptied queue does.
        while (auto v = co_await rx.receive())
            total += *v;
        co_return total;
    }(rx), "consumer");
    {
        // Odd numbers go through tx and even ones through this copy, into the same queue. When tx2
        // dies at the brace, tx still keeps the queue open, so the consumer must go on waiting.
        auto tx2 = tx;
        for (int i = 1; i <= 1000; ++i)
            EXPECT_TRUE((i % 2 ? tx : tx2).push(i));
    }
    EXPECT_FALSE(consumer.is_finished());
    tx = make_unbounded_queue<int>().first;  // drops the last original sender
    // 1 + 2 + ... + 1000 = 1000 * 1001 / 2 = 500500, so items still queued when the last sender
    // went were delivered too.
    EXPECT_EQ(consumer.wait_blocking().value(), 500500);
}

TEST(UnboundedQueue, RacedWaitNeverLosesAnItem)
{
    auto [tx, rx] = make_unbounded_queue<int>();
    std::atomic<int> received = 0;
    auto consumer = spawn(test_executor(), [](QueueReceiver<int> rx, std::atomic<int>& received) -> asio::awaitable<void> {
        for (;;) {
            // Race the queue against a very short timer over and over.
            co_await (rx.wait_ready() || sleep_for(1us));
            // wait_ready hands out no item, so a wait that the timer cancels has none to lose.
            // Taking is this separate step, and it loops because one wake may stand for many
            // pushes.
            while (auto v = rx.try_receive())
                received += 1;
            // Checked after the draining loop, not before: the sender may go while items it pushed
            // are still queued.
            if (rx.is_closed())
                co_return;
        }
    }(rx, received), "consumer");
    // The sender moves into the thread's callable and dies with it when the thread ends. That
    // closes the queue, without which the consumer would loop for ever.
    std::thread producer([tx = std::move(tx)]() mutable {
        for (int i = 0; i < 20000; ++i)
            tx.push(i);
    });
    producer.join();
    EXPECT_TRUE(consumer.wait_blocking().has_value());
    EXPECT_EQ(received.load(), 20000);
}

TEST(UnboundedQueue, PushRefusedOnceReceiverIsGone)
{
    auto pair = make_unbounded_queue<std::string>();
    auto tx = pair.first;
    // Replacing the pair drops the first queue's receiver while the copied sender lives on.
    pair = make_unbounded_queue<std::string>();
    EXPECT_FALSE(tx.push("dropped"));
}

TEST(ReplySlot, ValueOrDropped)
{
    {
        auto [tx, rx] = make_reply_slot<int>();
        // Sent from a plain thread, so the value may arrive before or after the wait begins; both
        // orders must complete.
        std::thread t([tx = std::move(tx)]() mutable { tx.send(5); });
        run(rx.wait_ready());
        t.join();
        EXPECT_EQ(rx.take(), 5);
    }
    {
        auto [tx, rx] = make_reply_slot<int>();
        { auto gone = std::move(tx); }
        // The sender died at the inner brace without sending. That must wake the waiter as well,
        // and take() then gives nullopt.
        run(rx.wait_ready());
        EXPECT_TRUE(rx.is_done());
        EXPECT_EQ(rx.take(), std::nullopt);
    }
}

TEST(AsyncOnce, OneRunnerAndACancelledRunnerLeavesItEmpty)
{
    AsyncOnce<int> once;
    std::atomic<int> runs = 0;
    auto make = [&runs]() -> asio::awaitable<int> {
        // Safe here: `make` outlives every opener, which copy it.
        runs += 1;
        co_await sleep_for(20ms);
        co_return 9;
    };
    std::vector<Task<int>> openers;
    // An opener either arrives during the 20 ms in which the first one runs `make`, and waits, or
    // finds the value stored. Either way `make` runs once.
    for (int i = 0; i < 5; ++i)
        openers.push_back(spawn(test_executor(), once.get_or_init(make), "opener"));
    for (auto& t : openers)
        EXPECT_EQ(t.wait_blocking().value(), 9);
    EXPECT_EQ(runs.load(), 1);

    AsyncOnce<int> second;
    auto slow = [&]() -> asio::awaitable<int> {
        co_await sleep_for(1h);
        co_return 1;
    };
    auto first = spawn(test_executor(), second.get_or_init(slow), "first");
    // Gives `first` time to become the runner and suspend in its one-hour sleep before `next`
    // arrives.
    std::this_thread::sleep_for(10ms);
    auto next = spawn(test_executor(), second.get_or_init([]() -> asio::awaitable<int> { co_return 2; }), "next");
    // The aborted runner has to hand the cell back empty, so that `next` runs its own initialiser
    // and stores 2. A cell left marked as running would keep `next` waiting with nobody to finish
    // it.
    first.abort();
    EXPECT_FALSE(first.wait_blocking().has_value());
    EXPECT_EQ(next.wait_blocking().value(), 2);
    EXPECT_EQ(second.get(), 2);
}

TEST(AsyncGate, ReadersShareWritersExcludeAndGoFirst)
{
    AsyncGate gate;
    auto r1 = gate.try_read();
    auto r2 = gate.try_read();
    ASSERT_TRUE(r1 && r2);
    EXPECT_FALSE(gate.try_write());

    // A writer waits for the readers and holds off new ones meanwhile.
    auto writer = spawn(test_executor(), [](AsyncGate gate) -> asio::awaitable<bool> {
        auto guard = co_await gate.write();
        co_return guard.owns();
    }(gate), "writer");
    // Gives the writer time to reach its wait: the try_read below is refused only because a writer
    // is already waiting.
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(writer.is_finished());
    EXPECT_FALSE(gate.try_read()) << "a waiting writer goes before new readers";
    // One guard is released by an explicit unlock and the other by being destroyed; the writer
    // gets in once both are gone.
    r1->unlock();
    r2.reset();
    EXPECT_TRUE(writer.wait_blocking().value());
    EXPECT_TRUE(gate.try_read());
}

TEST(AsyncGate, ACancelledWaitingWriterLetsReadersIn)
{
    AsyncGate gate;
    auto reader = gate.try_read();
    CancelToken token;
    auto writer = spawn(test_executor(), [](AsyncGate gate, CancelToken token) -> asio::awaitable<bool> {
        // The reader keeps the gate, so the token's branch finishes first with index 1 and the
        // pending write is cancelled while it waits.
        auto r = co_await (gate.write() || token.wait());
        co_return r.index() == 0;
    }(gate, token), "writer");
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(gate.try_read());
    token.cancel();
    EXPECT_FALSE(writer.wait_blocking().value());
    EXPECT_TRUE(gate.try_read()) << "the gave-up writer must not block readers";
    reader.reset();
    // With the reader gone too, taking the gate for writing shows that the cancelled writer left
    // no hold on it.
    EXPECT_TRUE(gate.try_write());
}

TEST(CancelToken, WakingNeverResumesAWaiterInline)
{
    // A waiter woken from its own strand must resume later, never inside the
    // call that woke it: that would run it in the middle of the waker.
    bool resumed_inline = run([](CancelToken token) -> asio::awaitable<bool> {
        bool woke = false;
        auto waiter = [](CancelToken t, bool& flag) -> asio::awaitable<void> {
            co_await t.wait();
            flag = true;
        };
        auto waker = [](CancelToken t, bool& flag) -> asio::awaitable<bool> {
            // No suspension lies between the cancel and the read of the flag, so the flag can be
            // true only if the waiter ran inside cancel().
            t.cancel();
            co_return flag;
        };
        // The void branch drops out of the result: only the waker's flag remains.
        bool seen = co_await (waiter(token, woke) && waker(token, woke));
        co_return seen;
    }(CancelToken()));
    EXPECT_FALSE(resumed_inline);
}

TEST(Runtime, AHandlerThatThrowsIsLoggedAndItsWorkerCarriesOn)
{
    // One worker: the thread that met the exception must run what follows.
    Runtime runtime(1, 1);
    ::testing::internal::CaptureStderr();
    asio::post(runtime.executor(), [] { throw std::runtime_error("handler broke"); });
    // An int has no what(), so the log falls back to a fixed text for it.
    asio::post(runtime.executor(), [] { throw 7; });
    // The single worker takes handlers in the order they were posted, so both failures are in the
    // log by the time this returns.
    auto after = block_on(runtime, []() -> asio::awaitable<int> { co_return 5; }());
    std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(after.value(), 5);
    EXPECT_EQ(log, "runtime: a handler failed: handler broke\nruntime: a handler failed: unknown exception\n");
}

TEST(Runtime, ShutdownFromWorkersNeitherEndsTheProgramNorHangs)
{
    // One worker shuts down while the other idles; then both at once, where
    // each waiting for the other would never end.
    for (int callers : { 1, 2 }) {
        SCOPED_TRACE(callers);
        auto runtime = std::make_unique<Runtime>(2, 1);
        std::atomic<int> inside = 0;
        std::atomic<int> returned = 0;
        for (int i = 0; i < callers; ++i) {
            asio::post(runtime->executor(), [&] {
                inside += 1;
                // Holds each caller until all have arrived, so that with two callers both workers
                // enter shutdown together. A single caller passes at once.
                while (inside.load() < callers)
                    std::this_thread::yield();
                runtime->shutdown();
                returned += 1;
            });
        }
        // The handlers use `inside` and `returned` by reference, so this pass has to wait for them
        // before it ends.
        EXPECT_TRUE(eventually([&] { return returned.load() == callers; }));
        EXPECT_TRUE(runtime->io().stopped());
        runtime.reset();  // joins the workers from this thread
    }
}
