/*
 * Runs the discovery queue between a real producer thread, whose send may block, and a coroutine
 * consumer on a private io_context. The tests check capacity and FIFO order, send failing once the
 * receiver is gone, the end of the stream coming only after queued items, and a wake-up across
 * threads. They also race wait against a timer to check that losing or being cancelled takes no
 * item. run_bounded caps every coroutine run, so a lost wake-up fails the test instead of hanging
 * it.
 */
#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include "discovery/discovery.hpp"

namespace core::discovery {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

DiscoveredPeer peer(int n) {
    return {"peer-" + std::to_string(n), {asio::ip::make_address("10.77.0.1"), static_cast<std::uint16_t>(n)}};
}

// Runs `task` on a private context for at most `limit`; fails the test if it is not done.
template <typename T>
T run_bounded(asio::awaitable<T> task, std::chrono::milliseconds limit = 5000ms) {
    asio::io_context io;
    auto fut = asio::co_spawn(io, std::move(task), asio::use_future);
    // run_for returns at the limit even while a wait is still pending; a pending wait keeps the
    // context busy, so a plain run would never return.
    io.run_for(limit);
    // A future that is not ready means the coroutine was still suspended when time ran out.
    if (fut.wait_for(0s) != std::future_status::ready) throw std::runtime_error("task did not finish in time");
    return fut.get();
}

TEST(DiscoveryQueue, HoldsCapacityItemsInOrderAndMakesTheProducerWait) {
    auto [tx, rx] = detail::make_discovery_queue(DISCOVERY_CAPACITY);
    std::atomic<int> sent{0};
    // The sender is moved into the thread, so it is destroyed only when the thread's function
    // ends; that closes the queue, and only then can the consumer loop below get nullopt.
    std::thread producer([&, tx = std::move(tx)]() mutable {
        for (int i = 0; i < 70; ++i) {
            if (!tx.send(peer(i))) return;
            ++sent;
        }
    });
    // Polls for up to about 1 s (500 × 2 ms) until the producer has filled the queue.
    for (int i = 0; i < 500 && sent.load() < 64; ++i) std::this_thread::sleep_for(2ms);
    EXPECT_EQ(sent.load(), 64);
    // Another 30 ms with no consumer gives a 65th send time to slip through if the capacity were
    // not enforced.
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(sent.load(), 64) << "a send went through while the queue was full";

    // Each item taken frees a slot, so the six sends still blocked go through during this drain.
    std::vector<DiscoveredPeer> got = run_bounded([](DiscoveryQueue& q) -> asio::awaitable<std::vector<DiscoveredPeer>> {
        std::vector<DiscoveredPeer> out;
        while (auto p = co_await q.next()) out.push_back(*p);
        co_return out;
    }(rx));
    producer.join();
    ASSERT_EQ(got.size(), 70u);
    for (int i = 0; i < 70; ++i) EXPECT_EQ(got[static_cast<std::size_t>(i)], peer(i));
}

TEST(DiscoveryQueue, SendFailsOnceTheReceiverIsGoneEvenWhenBlockedOnAFullQueue) {
    auto [tx, rx] = detail::make_discovery_queue(2);
    ASSERT_TRUE(tx.send(peer(1)));
    ASSERT_TRUE(tx.send(peer(2)));
    // With capacity 2 already used, this third send blocks on the full queue.
    auto blocked = std::async(std::launch::async, [&tx] { return tx.send(peer(3)); });
    EXPECT_EQ(blocked.wait_for(30ms), std::future_status::timeout);
    { DiscoveryQueue gone = std::move(rx); }
    ASSERT_EQ(blocked.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(blocked.get());
    // Once the receiver is gone, a send returns false at once instead of waiting.
    EXPECT_FALSE(tx.send(peer(4)));
}

TEST(DiscoveryQueue, ReceiverSeesTheEndOnlyAfterTakingWhatWasQueued) {
    auto [tx, rx] = detail::make_discovery_queue(DISCOVERY_CAPACITY);
    ASSERT_TRUE(tx.send(peer(1)));
    { detail::DiscoverySender gone = std::move(tx); }
    auto first = run_bounded(rx.next());
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, peer(1));
    EXPECT_FALSE(run_bounded(rx.next()));
    // After the end, wait completes at once with false rather than parking a waiter.
    EXPECT_FALSE(run_bounded(rx.wait()));
}

TEST(DiscoveryQueue, WakesAWaitingCoroutineFromAnotherThread) {
    auto [tx, rx] = detail::make_discovery_queue(DISCOVERY_CAPACITY);
    std::thread producer([tx = std::move(tx)]() mutable {
        // The delay lets the coroutine park its waiter first, so this send has to complete it by
        // posting from another thread.
        std::this_thread::sleep_for(20ms);
        tx.send(peer(7));
    });
    auto got = run_bounded(rx.next());
    producer.join();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, peer(7));
}

TEST(DiscoveryQueue, WaitThatLosesAMultiWayRaceTakesNoItem) {
    auto [tx, rx] = detail::make_discovery_queue(DISCOVERY_CAPACITY);
    // Both branches are ready at once on every pass; whichever wins, the item stays
    // queued for try_next.
    for (int i = 0; i < 200; ++i) {
        ASSERT_TRUE(tx.send(peer(i)));
        auto item = run_bounded([](DiscoveryQueue& q) -> asio::awaitable<std::optional<DiscoveredPeer>> {
            asio::steady_timer timer(co_await asio::this_coro::executor, 0ms);
            // The item is already queued and the timer expires at 0 ms, so both sides are ready.
            // The operator cancels whichever loses. wait only reports readiness and never takes
            // the item, so try_next gets it either way.
            co_await (q.wait() || timer.async_wait(asio::use_awaitable));
            co_return q.try_next();
        }(rx));
        ASSERT_TRUE(item) << "pass " << i;
        EXPECT_EQ(*item, peer(i));
    }
}

TEST(DiscoveryQueue, CancelledWaitLeavesTheQueueUsable) {
    auto [tx, rx] = detail::make_discovery_queue(DISCOVERY_CAPACITY);
    auto timed_out = run_bounded([](DiscoveryQueue& q) -> asio::awaitable<bool> {
        asio::steady_timer timer(co_await asio::this_coro::executor, 10ms);
        auto r = co_await (q.wait() || timer.async_wait(asio::use_awaitable));
        // Index 1 means the timer won: the queue stayed empty, and the cancelled wait's handler
        // removed the waiter with operation_aborted.
        co_return r.index() == 1;
    }(rx));
    EXPECT_TRUE(timed_out);
    // The cancelled wait left no waiter behind, so the next send and next work as on a fresh
    // queue.
    ASSERT_TRUE(tx.send(peer(1)));
    auto got = run_bounded(rx.next());
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, peer(1));
}

}  // namespace
}  // namespace core::discovery
