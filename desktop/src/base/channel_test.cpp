/*
 * Tests the point-to-point channel, the broadcast queue and WakeSignal, plus the event queue built
 * on them, from plain OS threads, blocking calls, deadline waits and asio coroutines. Each test
 * builds its own queue with make_channel or make_broadcast and checks results by their SendError
 * and ReceiveError codes. A handle is closed by moving it into a temporary inside braces, so it is
 * destroyed at the closing brace. Coroutine parts go through run_coroutine, which returns once its
 * io_context runs out of work, so threads started before it are joined after it.
 */
#include "base/channel.hpp"
#include "base/event.hpp"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

namespace desktop::base {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

// Runs `task` to completion on a fresh io_context; fails the test if it throws.
template <class F>
void run_coroutine(F task) {
    asio::io_context io;
    std::exception_ptr failure;
    // The handler keeps the coroutine's exception instead of letting it escape io.run, so the
    // rethrow happens on the test's own stack, where gtest reports it as a failure of that test.
    asio::co_spawn(io, task(), [&](std::exception_ptr e) { failure = e; });
    io.run();
    if (failure) std::rethrow_exception(failure);
}

TEST(Channel, NudgeEndsAThreadsWaitEarlyAfterQueuedValuesAndNeverHoldsTheQueueOpen) {
    // Capacity 0 is the unbounded form, the same one make_event_queue uses.
    auto [tx, rx] = make_channel<int>(0);
    // The nudge is a callable taken from the receiver, separate from any sender, and can be called
    // from another thread.
    const auto nudge = rx.nudge();
    // From another thread, while the receiver waits far longer than the test runs.
    std::thread t([&] {
        std::this_thread::sleep_for(50ms);
        nudge();
    });
    const auto start = std::chrono::steady_clock::now();
    // The 30 s deadline would outlast the test; the nudge at about 50 ms must end the wait, and
    // the 20 s bound below leaves room for a slow machine.
    auto got = rx.receive_until(start + 30s);
    t.join();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), ReceiveError::Nudged);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
    // Taken: the next wait runs to its deadline.
    EXPECT_EQ(rx.receive_until(std::chrono::steady_clock::now() + 20ms).error(), ReceiveError::TimedOut);

    // Two nudges fold into one, and a queued value is delivered before it.
    nudge();
    // Two nudges before any receive fold into one: after the queued 7, one receive reports Nudged
    // and the next times out after 20 ms.
    nudge();
    // The value is queued after both nudges yet is received first, so queued values take
    // precedence over a pending nudge.
    ASSERT_TRUE(tx.try_send(7));
    EXPECT_EQ(rx.receive_until(std::chrono::steady_clock::now() + 1s).value(), 7);
    EXPECT_EQ(rx.receive_until(std::chrono::steady_clock::now() + 1s).error(), ReceiveError::Nudged);
    EXPECT_EQ(rx.receive_until(std::chrono::steady_clock::now() + 20ms).error(), ReceiveError::TimedOut);

    // The nudge is no sender: the queue closes with its last sender.
    { auto gone = std::move(tx); }
    // After the last sender is gone, a nudge does not produce Nudged: the receive reports Closed.
    nudge();
    EXPECT_EQ(rx.receive_until(std::chrono::steady_clock::now() + 1s).error(), ReceiveError::Closed);
}

TEST(Channel, NudgeOfAQueueThatIsGoneDoesNothing) {
    // Default-constructed and assigned later, so it can outlive the channel it was taken from.
    Nudge<int> nudge;
    {
        auto [tx, rx] = make_channel<int>(0);
        nudge = rx.nudge();
    }
    // The channel is already destroyed here; the call must do nothing rather than touch freed
    // state, and the same holds for a Nudge never bound to any channel.
    nudge();
    Nudge<int>{}();
}

TEST(Channel, DeliversInOrderThenReportsClosedOnceEverySenderIsGone) {
    auto [tx, rx] = make_channel<int>(0);
    // A copied sender counts as a second sender; the queue closes only when both are gone.
    auto tx2 = tx;
    ASSERT_TRUE(tx.try_send(1));
    ASSERT_TRUE(tx2.try_send(2));
    { auto gone = std::move(tx); }
    EXPECT_EQ(rx.try_receive().value(), 1);
    { auto gone = std::move(tx2); }
    // What was queued still arrives after the last sender went.
    EXPECT_EQ(rx.try_receive().value(), 2);
    // Closed appears only after the queue is drained and every sender is gone; with 2 still queued
    // the receive still succeeds.
    EXPECT_EQ(rx.try_receive().error(), ReceiveError::Closed);
}

TEST(Channel, SendFailsWithoutBlockingOnceTheReceiverIsGone) {
    auto [tx, rx] = make_channel<std::string>(0);
    { auto gone = std::move(rx); }
    // With the receiver gone both calls return Closed at once; send_blocking does not wait on a
    // queue nobody reads.
    EXPECT_EQ(tx.try_send("lost").error(), SendError::Closed);
    EXPECT_EQ(tx.send_blocking("lost").error(), SendError::Closed);
}

TEST(Channel, BoundedQueueRefusesANonWaitingSendWhenFull) {
    // Capacity 2: the third try_send gets Full, and one receive frees exactly one slot for it.
    auto [tx, rx] = make_channel<int>(2);
    EXPECT_TRUE(tx.try_send(1));
    EXPECT_TRUE(tx.try_send(2));
    EXPECT_EQ(tx.try_send(3).error(), SendError::Full);
    EXPECT_EQ(rx.try_receive().value(), 1);
    EXPECT_TRUE(tx.try_send(3));
}

TEST(Channel, WaitingSendResumesWhenTheReceiverMakesRoom) {
    // Capacity 1, already full after the next line, so the coroutine's send must wait until the
    // consumer thread takes 1 at about 50 ms; 2 then stays queued for the final check.
    auto [tx, rx] = make_channel<int>(1);
    ASSERT_TRUE(tx.try_send(1));
    std::thread consumer([&rx] {
        std::this_thread::sleep_for(50ms);
        EXPECT_EQ(rx.receive_blocking().value(), 1);
    });
    run_coroutine([&]() -> asio::awaitable<void> {
        auto r = co_await tx.send(2);
        EXPECT_TRUE(r);
    });
    consumer.join();
    EXPECT_EQ(rx.try_receive().value(), 2);
}

TEST(Channel, CoroutineReceiveWaitsForAValueFromAnOsThread) {
    auto [tx, rx] = make_channel<int>(0);
    // The thread gets its own copy of the sender and the original is dropped below, so the queue
    // closes when the thread's copy goes, ending the loop with Closed after 7.
    std::thread producer([tx = tx] {
        std::this_thread::sleep_for(30ms);
        (void)tx.try_send(7);
    });
    { auto gone = std::move(tx); }
    std::vector<int> got;
    run_coroutine([&]() -> asio::awaitable<void> {
        for (;;) {
            auto r = co_await rx.receive();
            if (!r) {
                EXPECT_EQ(r.error(), ReceiveError::Closed);
                co_return;
            }
            got.push_back(*r);
        }
    });
    producer.join();
    EXPECT_EQ(got, std::vector<int>{7});
}

TEST(Channel, CancelledReceiveLosesNothing) {
    auto [tx, rx] = make_channel<int>(0);
    run_coroutine([&]() -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor, 20ms);
        // The || operator runs both operations and cancels the one that does not finish first;
        // index 1 means the timer finished first.
        auto first = co_await (rx.receive() || timer.async_wait(asio::use_awaitable));
        EXPECT_EQ(first.index(), 1u);  // the timer won; the receive was cancelled
        (void)tx.try_send(5);
        auto next = co_await rx.receive();
        EXPECT_EQ(next.value(), 5);
    });
}

TEST(Channel, ReceiveUntilTimesOut) {
    auto [tx, rx] = make_channel<int>(0);
    // tx is still alive, so the deadline ends the wait as TimedOut, not Closed.
    const auto r = rx.receive_until(std::chrono::steady_clock::now() + 20ms);
    EXPECT_EQ(r.error(), ReceiveError::TimedOut);
}

TEST(Broadcast, EveryReceiverGetsMessagesSentAfterItSubscribed) {
    auto tx = make_broadcast<int>(4);
    // With no subscriber a broadcast send reports Closed rather than storing the value.
    EXPECT_EQ(tx.send(0).error(), SendError::Closed);  // nobody listens yet
    auto a = tx.subscribe();
    ASSERT_TRUE(tx.send(1));
    // b subscribes after 1 was sent, so it gets only 2 and is then Empty.
    auto b = tx.subscribe();
    ASSERT_TRUE(tx.send(2));
    EXPECT_EQ(a.try_receive().value(), 1);
    EXPECT_EQ(a.try_receive().value(), 2);
    EXPECT_EQ(b.try_receive().value(), 2);
    EXPECT_EQ(b.try_receive().error(), ReceiveError::Empty);
}

TEST(Broadcast, SlowReceiverSkipsTheOldestAndGoesOn) {
    // Capacity 64 with 70 sends: the oldest 70 - 64 = 6 values, 0 to 5, are dropped for rx, so its
    // first receive yields 6 and skipped() reports 6.
    auto tx = make_broadcast<int>(64);
    auto rx = tx.subscribe();
    for (int i = 0; i < 70; ++i) ASSERT_TRUE(tx.send(i));
    EXPECT_EQ(rx.try_receive().value(), 6);
    EXPECT_EQ(rx.skipped(), 6u);
    for (int i = 7; i < 70; ++i) EXPECT_EQ(rx.try_receive().value(), i);
    EXPECT_EQ(rx.try_receive().error(), ReceiveError::Empty);
}

// A screenshot clip is 16 MB: the queue must not keep one that every receiver has
// already taken (it used to keep the last 64 sent, read or not).
TEST(Broadcast, MessageIsLetGoOnceEveryReceiverHasTakenIt) {
    // The weak_ptrs observe when the queue releases each shared_ptr, showing a message is held
    // exactly as long as some subscriber has yet to take it.
    auto tx = make_broadcast<std::shared_ptr<int>>(64);
    auto a = tx.subscribe();
    auto b = tx.subscribe();
    auto first = std::make_shared<int>(1), second = std::make_shared<int>(2);
    const std::weak_ptr<int> first_alive = first, second_alive = second;
    ASSERT_TRUE(tx.send(std::move(first)));
    ASSERT_TRUE(tx.send(std::move(second)));
    EXPECT_EQ(*a.try_receive().value(), 1);
    EXPECT_FALSE(first_alive.expired()) << "b has not taken it yet";
    EXPECT_EQ(*b.try_receive().value(), 1);
    // Only once both a and b have taken 1 is the last reference released.
    EXPECT_TRUE(first_alive.expired());
    EXPECT_FALSE(second_alive.expired());
    // A receiver that goes away without reading holds nothing back; one that
    // subscribes later never sees what was sent before.
    EXPECT_EQ(*a.try_receive().value(), 2);
    auto late = tx.subscribe();
    { auto gone = std::move(b); }
    // a already took 2 and b is destroyed, so nothing holds 2 any more; late subscribed after 2
    // was sent and gets 3 first.
    EXPECT_TRUE(second_alive.expired());
    ASSERT_TRUE(tx.send(std::make_shared<int>(3)));
    EXPECT_EQ(*late.try_receive().value(), 3);
    EXPECT_EQ(*a.try_receive().value(), 3);
    EXPECT_EQ(a.try_receive().error(), ReceiveError::Empty);
}

TEST(Broadcast, KeepOpenReceiverKeepsSendsSucceedingButHoldsNothing) {
    auto tx = make_broadcast<std::shared_ptr<int>>(64);
    // The keep_open receiver counts as a listener, so sends succeed, yet it stores nothing: the
    // first message is released immediately.
    auto keeper = tx.keep_open();
    auto sent = std::make_shared<int>(1);
    const std::weak_ptr<int> alive = sent;
    EXPECT_TRUE(tx.send(std::move(sent)));
    EXPECT_TRUE(alive.expired());
    auto rx = tx.subscribe();
    auto second = std::make_shared<int>(2);
    const std::weak_ptr<int> second_alive = second;
    ASSERT_TRUE(tx.send(std::move(second)));
    EXPECT_FALSE(second_alive.expired());
    EXPECT_EQ(*rx.try_receive().value(), 2);
    EXPECT_TRUE(second_alive.expired());
    { auto gone = std::move(keeper); }
    { auto gone = std::move(rx); }
    // With the keeper and the only subscriber gone, the broadcast has no listener and the send
    // reports Closed.
    EXPECT_EQ(tx.send(std::make_shared<int>(3)).error(), SendError::Closed);
}

TEST(Broadcast, SkippingReceiverStillGetsTheNewestAfterOthersTookThem) {
    // Capacity 4 while fast takes each value at once: slow still loses 0 to 5 (10 - 4 = 6 skipped)
    // and gets 6 to 9, so values fast has taken still count toward slow's window.
    auto tx = make_broadcast<int>(4);
    auto fast = tx.subscribe();
    auto slow = tx.subscribe();
    for (int i = 0; i < 10; ++i) {
        ASSERT_TRUE(tx.send(i));
        EXPECT_EQ(fast.try_receive().value(), i);
    }
    EXPECT_EQ(slow.try_receive().value(), 6);
    EXPECT_EQ(slow.skipped(), 6u);
    for (int i = 7; i < 10; ++i) EXPECT_EQ(slow.try_receive().value(), i);
    EXPECT_EQ(slow.try_receive().error(), ReceiveError::Empty);
    // After skipping and draining, slow is back in step: the next send reaches both receivers.
    ASSERT_TRUE(tx.send(10));
    EXPECT_EQ(slow.try_receive().value(), 10);
    EXPECT_EQ(fast.try_receive().value(), 10);
}

TEST(Broadcast, ReceiverSeesClosedAfterDrainingOnceSendersAreGone) {
    // One value then no sender: the receiver gets 1, then Closed rather than a wait.
    auto tx = make_broadcast<int>(8);
    auto rx = tx.subscribe();
    ASSERT_TRUE(tx.send(1));
    { auto gone = std::move(tx); }
    run_coroutine([&]() -> asio::awaitable<void> {
        EXPECT_EQ((co_await rx.receive()).value(), 1);
        EXPECT_EQ((co_await rx.receive()).error(), ReceiveError::Closed);
    });
}

// A receive already waiting when the last sender goes (on another thread) ends
// Closed, for both kinds of queue; the timer only bounds a lost wake-up.
template <class Receiver, class Sender>
void expect_waiting_receive_closes(Receiver& rx, Sender tx) {
    // The sender moves into the thread and is destroyed there after about 20 ms, while the
    // coroutine is already waiting in receive.
    std::thread dropper([s = std::move(tx)]() mutable {
        std::this_thread::sleep_for(20ms);
        auto gone = std::move(s);
    });
    run_coroutine([&]() -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor, 5s);
        auto got = co_await (rx.receive() || timer.async_wait(asio::use_awaitable));
        EXPECT_EQ(got.index(), 0u) << "the receive was not woken";
        // std::get<0> is only valid when the receive finished first, so the check is guarded.
        if (got.index() == 0) {
            EXPECT_EQ(std::get<0>(got).error(), ReceiveError::Closed);
        }
    });
    dropper.join();
}

TEST(Channel, WaitingReceiveEndsClosedWhenTheLastSenderGoes) {
    auto [tx, rx] = make_channel<int>(0);
    expect_waiting_receive_closes(rx, std::move(tx));
}

TEST(Broadcast, WaitingReceiveEndsClosedWhenTheLastSenderGoes) {
    auto tx = make_broadcast<int>(8);
    auto rx = tx.subscribe();
    expect_waiting_receive_closes(rx, std::move(tx));
}

TEST(WakeSignal, KeepsOneStoredPermit) {
    // At most one permit is stored: two notifies allow one try_take, and the permit from the third
    // notify is used by the coroutine's wait, so wait_until then times out and returns false.
    WakeSignal s;
    s.notify();
    s.notify();
    EXPECT_TRUE(s.try_take());
    EXPECT_FALSE(s.try_take());
    s.notify();
    run_coroutine([&]() -> asio::awaitable<void> { co_await s.wait(); });
    EXPECT_FALSE(s.wait_until(std::chrono::steady_clock::now() + 10ms));
}

TEST(WakeSignal, WakesACoroutineWaitingInAMultiWayWait) {
    // Shared so the waker thread holds its own reference to the signal.
    auto signal = std::make_shared<WakeSignal>();
    auto [tx, rx] = make_channel<int>(0);
    std::thread waker([signal] {
        std::this_thread::sleep_for(30ms);
        signal->notify();
    });
    run_coroutine([&]() -> asio::awaitable<void> {
        // rx never gets a value and tx stays alive, so only the signal can end this wait; index 0
        // is the signal.
        auto r = co_await (signal->wait() || rx.receive());
        EXPECT_EQ(r.index(), 0u);
    });
    waker.join();
}

// Producers on plain OS threads, one coroutine draining the event queue: nothing
// is lost and each sender's events arrive in the order it sent them. Run under
// ThreadSanitizer.
TEST(EventQueueThreads, ManyThreadsOneCoroutineConsumerKeepsPerSenderOrder) {
    // 8 threads × 2000 events = 16000. Each event carries its thread number as transfer_id and its
    // sequence number as transferred, so the consumer can check every thread's order separately.
    constexpr int THREADS = 8;
    constexpr std::uint64_t EACH = 2000;
    auto [tx, rx] = make_event_queue();
    std::vector<std::thread> producers;
    for (int t = 0; t < THREADS; ++t) {
        producers.emplace_back([t, tx = tx] {
            for (std::uint64_t i = 0; i < EACH; ++i) {
                ASSERT_TRUE(tx.try_send(event::FileProgress{std::to_string(t), "send", i, EACH}));
            }
        });
    }
    { auto gone = std::move(tx); }
    std::vector<std::uint64_t> next(THREADS, 0);
    std::uint64_t total = 0;
    run_coroutine([&]() -> asio::awaitable<void> {
        for (;;) {
            auto r = co_await rx.receive();
            // The loop ends on Closed, which comes only after every producer's copy of the sender
            // is destroyed.
            if (!r) co_return;
            const auto& e = std::get<event::FileProgress>(*r);
            const auto t = static_cast<std::size_t>(std::stoi(e.transfer_id));
            EXPECT_EQ(e.transferred, next[t]);
            // Each thread's next expected number advances by one, so a lost, repeated or reordered
            // event from the same thread fails here.
            next[t] = e.transferred + 1;
            ++total;
        }
    });
    for (auto& p : producers) p.join();
    EXPECT_EQ(total, THREADS * EACH);
}

TEST(EventQueueThreads, BoundedQueueBetweenCoroutinesAndThreadsUnderContention) {
    constexpr int ITEMS = 5000;
    // Capacity 8 with 5000 items makes the coroutine's send wait on the consumer thread many
    // times.
    auto [tx, rx] = make_channel<int>(8);
    std::atomic<int> sum{0};
    std::thread consumer([&rx, &sum] {
        for (;;) {
            auto r = rx.receive_blocking();
            if (!r) return;
            sum += *r;
        }
    });
    run_coroutine([&, tx = std::move(tx)]() mutable -> asio::awaitable<void> {
        for (int i = 1; i <= ITEMS; ++i) EXPECT_TRUE(co_await tx.send(i));
        // Dropping the sender inside the coroutine closes the queue right after the last send, so
        // the consumer's receive_blocking returns an error and its loop ends.
        auto gone = std::move(tx);
    });
    consumer.join();
    // 1 + 2 + … + 5000 = 5000 × 5001 / 2 = 12502500.
    EXPECT_EQ(sum.load(), ITEMS * (ITEMS + 1) / 2);
}

}  // namespace
}  // namespace desktop::base
