/*
 * Counts each posted job from begin to end under one mutex, so wait_idle can block until the count
 * falls to zero, and builds the two process-wide pools the engine offloads to.
 */
#include "base/offload.hpp"

namespace desktop::base {

void OffloadPool::begin() {
    std::lock_guard lock(mutex_);
    ++in_flight_;
}

void OffloadPool::end() {
    std::lock_guard lock(mutex_);
    // Only the job that brings the count to zero wakes the waiters; wait_idle's predicate checks
    // the count again.
    if (--in_flight_ == 0) idle_.notify_all();
}

bool OffloadPool::wait_idle(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    return idle_.wait_until(lock, deadline, [&] { return in_flight_ == 0; });
}

OffloadPool& blocking_pool() {
    static auto* pool = new OffloadPool(4);
    return *pool;
}

OffloadPool& cipher_pool() {
    static auto* pool = new OffloadPool(2);
    return *pool;
}

bool wait_offload_idle(std::chrono::steady_clock::time_point deadline) {
    // The cipher pool is waited on only once the blocking pool is idle, both against the one
    // deadline.
    return blocking_pool().wait_idle(deadline) && cipher_pool().wait_idle(deadline);
}

}  // namespace desktop::base
