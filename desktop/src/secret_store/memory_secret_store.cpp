/*
 * In-memory SecretStore for tests. One mutex guards the value, the write count, both failure
 * switches and the hold flag. `read_secret` and `write_secret` first wait while held, then honour
 * their failure switch; a refused write leaves the value and count unchanged. `hold(false)` wakes
 * every waiter.
 */
#include "secret_store/secret_store.hpp"

namespace desktop::secret_store {

void MemorySecretStore::wait_while_held(std::unique_lock<std::mutex>& lock) {
    // The wait gives up the mutex while blocked, so `hold()` and the accessors can still take it.
    cv_.wait(lock, [&] { return !held_; });
}

tl::expected<std::optional<std::string>, SecretStoreError> MemorySecretStore::read_secret() {
    std::unique_lock lock(mutex_);
    wait_while_held(lock);
    if (fail_reads_) return tl::unexpected(SecretStoreError(SecretStoreErrorKind::Refused, "read refused"));
    return value_;
}

tl::expected<void, SecretStoreError> MemorySecretStore::write_secret(std::string_view value) {
    std::unique_lock lock(mutex_);
    wait_while_held(lock);
    if (fail_writes_) return tl::unexpected(SecretStoreError(SecretStoreErrorKind::Refused, "write refused"));
    value_ = std::string(value);
    ++writes_;
    return {};
}

std::optional<std::string> MemorySecretStore::value() const {
    std::lock_guard lock(mutex_);
    return value_;
}

int MemorySecretStore::writes() const {
    std::lock_guard lock(mutex_);
    return writes_;
}

void MemorySecretStore::fail_reads(bool on) {
    std::lock_guard lock(mutex_);
    fail_reads_ = on;
}

void MemorySecretStore::fail_writes(bool on) {
    std::lock_guard lock(mutex_);
    fail_writes_ = on;
}

void MemorySecretStore::hold(bool on) {
    {
        std::lock_guard lock(mutex_);
        held_ = on;
    }
    // Notifying after the lock is dropped lets the woken callers take the mutex at once.
    cv_.notify_all();
}

}  // namespace desktop::secret_store
