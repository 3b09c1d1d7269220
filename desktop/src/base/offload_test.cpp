// The offload pools against a real io_context: a runtime's owner that waits for
// them may destroy the runtime, because no pool job touches it any more.
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "base/offload.hpp"

namespace desktop::base {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A job whose own destruction is slow, as a job that frees a large buffer or a
// coroutine frame is: it still runs on the pool thread after the awaiting task has
// resumed and may already have ended.
struct SlowToDestroy {
    std::shared_ptr<std::atomic<bool>> destroyed;
    bool armed = true;
    explicit SlowToDestroy(std::shared_ptr<std::atomic<bool>> d) : destroyed(std::move(d)) {}
    SlowToDestroy(SlowToDestroy&& o) noexcept : destroyed(std::move(o.destroyed)), armed(std::exchange(o.armed, false)) {}
    ~SlowToDestroy() {
        if (!armed) return;
        std::this_thread::sleep_for(200ms);
        *destroyed = true;
    }
    int operator()() { return 42; }
};

TEST(OffloadPool, WaitIdleReturnsOnlyOnceAJobAndWhatItHeldAreGone) {
    for (OffloadPool* pool : {&blocking_pool(), &cipher_pool()}) {
        auto destroyed = std::make_shared<std::atomic<bool>>(false);
        std::promise<int> got;
        {
            auto io = std::make_unique<asio::io_context>();
            auto task = [](OffloadPool& p, std::shared_ptr<std::atomic<bool>> d) -> asio::awaitable<int> {
                SlowToDestroy job(std::move(d));
                co_return co_await run_on(p, std::move(job));
            };
            asio::co_spawn(*io, task(*pool, destroyed), [&](std::exception_ptr, int v) { got.set_value(v); });
            std::thread runner([&] { io->run(); });
            auto answer = got.get_future();
            ASSERT_EQ(answer.wait_for(20s), std::future_status::ready);
            EXPECT_EQ(answer.get(), 42);
            ASSERT_TRUE(wait_offload_idle(Clock::now() + 20s));
            // The job's captures, its hold on `io` among them, are gone: destroying
            // the runtime now is what a program's shutdown does.
            EXPECT_TRUE(*destroyed);
            runner.join();
        }
    }
}

TEST(OffloadPool, WaitIdleGivesUpAtItsDeadlineWhileAJobRuns) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    blocking_pool().post([released] { released.wait(); });
    const auto start = Clock::now();
    EXPECT_FALSE(wait_offload_idle(start + 100ms));
    EXPECT_GE(Clock::now() - start, 100ms);
    release.set_value();
    EXPECT_TRUE(wait_offload_idle(Clock::now() + 20s));
}

TEST(OffloadPool, ResultsComeBackOnTheAwaitingExecutorFromManyJobs) {
    asio::io_context io;
    auto work = asio::make_work_guard(io);
    std::atomic<int> sum{0};
    std::atomic<int> off_runtime{0};
    constexpr int JOBS = 64;
    for (int i = 0; i < JOBS; ++i) {
        asio::co_spawn(
            io,
            [&, i]() -> asio::awaitable<void> {
                auto square = [i] { return i * i; };
                const int v = co_await run_on(i % 2 ? blocking_pool() : cipher_pool(), std::move(square));
                if (!io.get_executor().running_in_this_thread()) ++off_runtime;
                sum += v;
            },
            asio::detached);
    }
    std::thread runner([&] { io.run(); });
    int want = 0;
    for (int i = 0; i < JOBS; ++i) want += i * i;
    const auto deadline = Clock::now() + 20s;
    while (sum != want && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(sum, want);
    EXPECT_EQ(off_runtime, 0);
    EXPECT_TRUE(wait_offload_idle(Clock::now() + 20s));
    work.reset();
    runner.join();
}

}  // namespace
}  // namespace desktop::base
