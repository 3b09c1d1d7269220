// Internal to the transfer tasks' .cpp files: the pool for blocking work and the
// await that runs one function there and resumes the coroutine on its own executor.
#pragma once

#include <utility>

#include "base/offload.hpp"

namespace desktop::transfer::detail {

// The engine's blocking pool (see base/offload.hpp for who waits for it).
inline base::OffloadPool& blocking_pool() { return base::blocking_pool(); }

// Runs `f` on the blocking pool; see `base::run_on`. Callers pass a named function
// object, moved: g++ 12 may destroy a temporary (a lambda, a message) written as an
// argument inside a co_await expression twice, so every transfer task builds such
// arguments as named locals first.
template <class F>
auto run_blocking(F f) {
    return base::run_on(base::blocking_pool(), std::move(f));
}

}  // namespace desktop::transfer::detail
