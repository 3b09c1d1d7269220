// Thread pools for work that must not hold a runtime thread: file hashing and disk
// work (`blocking_pool`), and the sealing and opening of large frames
// (`cipher_pool`). A job run through `run_on` holds work on the awaiting
// coroutine's runtime until the job and everything it captured are gone, and it
// touches that runtime (an io_context) from the pool's thread while it ends. So
// whoever owns a runtime waits for `wait_offload_idle` after the runtime's tasks
// have ended and before it destroys the runtime; otherwise a pool thread can
// release its work guard on a destroyed io_context.
//
// Both pools are made on first use and never destroyed: a job still running at
// exit must not be joined by a static destructor.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <type_traits>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/associated_executor.hpp>
#include <asio/dispatch.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

namespace desktop::base {

class OffloadPool {
public:
    explicit OffloadPool(std::size_t threads) : pool_(threads) {}
    OffloadPool(const OffloadPool&) = delete;
    OffloadPool& operator=(const OffloadPool&) = delete;

    // Runs `job` on a pool thread. It counts as in flight from now until the job
    // and its captures have been destroyed.
    template <class F>
    void post(F job) {
        begin();
        asio::post(pool_, Counted<F>{Token{this}, std::move(job)});
    }

    // True once no job is queued or running; false when `deadline` came first.
    bool wait_idle(std::chrono::steady_clock::time_point deadline);

    // For coroutines that run on the pool itself; those are not counted.
    asio::thread_pool::executor_type get_executor() { return pool_.get_executor(); }

private:
    // Ends the job's count when destroyed, after the job it sits beside.
    struct Token {
        OffloadPool* pool;
        explicit Token(OffloadPool* p) : pool(p) {}
        Token(Token&& o) noexcept : pool(std::exchange(o.pool, nullptr)) {}
        Token& operator=(Token&&) = delete;
        ~Token() {
            if (pool) pool->end();
        }
    };
    // Members are destroyed in reverse order: the job (with any work guard it
    // holds) before the token.
    template <class F>
    struct Counted {
        Token token;
        F job;
        void operator()() { job(); }
    };

    void begin();
    void end();

    asio::thread_pool pool_;
    std::mutex mutex_;
    std::condition_variable idle_;
    std::size_t in_flight_ = 0;
};

// File hashing and the transfers' disk work.
OffloadPool& blocking_pool();
// Sealing and opening of frames too large for a session's strand.
OffloadPool& cipher_pool();

// True once neither pool has a job queued or running; false when `deadline` came
// first (the caller must then not destroy a runtime the jobs may still touch).
bool wait_offload_idle(std::chrono::steady_clock::time_point deadline);

// Runs `f` on `pool`; the awaiting coroutine waits without holding a runtime
// thread and resumes on its own executor with `f`'s result. `f` must not throw.
// Callers pass a named function object, moved: g++ 12 may destroy a temporary (a
// lambda, a message) written as an argument inside a co_await expression twice.
template <class F>
auto run_on(OffloadPool& pool, F f) {
    using R = std::invoke_result_t<F&>;
    auto initiate = [&pool, f = std::move(f)](auto handler) mutable {
        auto work = asio::make_work_guard(asio::get_associated_executor(handler));
        pool.post([f = std::move(f), handler = std::move(handler), work = std::move(work)]() mutable {
            R result = f();
            auto home = work.get_executor();
            asio::dispatch(home, [handler = std::move(handler), result = std::move(result)]() mutable {
                std::move(handler)(std::move(result));
            });
        });
    };
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(R)>(std::move(initiate), asio::use_awaitable);
}

}  // namespace desktop::base
