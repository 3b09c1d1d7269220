// Internal to the transfer tasks' .cpp files: the pool for blocking work and the
// await that runs one function there and resumes the coroutine on its own executor.
#pragma once

#include <exception>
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

namespace desktop::transfer::detail {

// Process-wide, made on first use and never destroyed (a hash still running at
// exit must not be joined by a static destructor).
asio::thread_pool& blocking_pool();

// Runs `f` on the blocking pool; the awaiting coroutine waits without holding a
// runtime thread and resumes on its own executor with `f`'s result. `f` must not
// throw.
// Callers pass a named function object, moved. g++ 12 may destroy a temporary
// (a lambda, a message) written as an argument inside a co_await expression
// twice, so every transfer task builds such arguments as named locals first.
template <class F>
auto run_blocking(F f) {
    using R = std::invoke_result_t<F&>;
    auto initiate = [f = std::move(f)](auto handler) mutable {
        auto work = asio::make_work_guard(asio::get_associated_executor(handler));
        asio::post(blocking_pool(), [f = std::move(f), handler = std::move(handler), work = std::move(work)]() mutable {
            R result = f();
            auto home = work.get_executor();
            asio::dispatch(home, [handler = std::move(handler), result = std::move(result)]() mutable {
                std::move(handler)(std::move(result));
            });
        });
    };
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(R)>(std::move(initiate), asio::use_awaitable);
}

}  // namespace desktop::transfer::detail
