// The platform's secret store, seen as one item: read its value, or set it (which
// creates the item or replaces its value). The engine keeps its identity secret
// there so that the identity outlives a deleted data folder.
//
// Implementations may block (a D-Bus round trip, a prompt); callers that must stay
// responsive run them on a side thread and wait a bounded time.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace desktop::secret_store {

// The identity item: service and account as every installation names them.
inline constexpr const char* SERVICE = "com.fernwhistle.morrowfeld";
inline constexpr const char* ACCOUNT = "device-identity";

enum class SecretStoreErrorKind {
    Unavailable,  // no secret service reachable
    Refused,      // the service refused (locked collection, dismissed prompt, ...)
};

class SecretStoreError {
public:
    SecretStoreError(SecretStoreErrorKind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
    SecretStoreErrorKind kind() const noexcept { return kind_; }
    // The platform's own text.
    std::string message() const { return detail_; }

private:
    SecretStoreErrorKind kind_;
    std::string detail_;
};

class SecretStore {
public:
    virtual ~SecretStore() = default;
    // The item's value; none when there is no such item.
    virtual tl::expected<std::optional<std::string>, SecretStoreError> read_secret() = 0;
    virtual tl::expected<void, SecretStoreError> write_secret(std::string_view value) = 0;
};

// The Secret Service (freedesktop.org, over the session D-Bus) through libsecret:
// an item with attributes service and account in the default collection.
class LibsecretStore final : public SecretStore {
public:
    LibsecretStore(std::string service, std::string account);
    tl::expected<std::optional<std::string>, SecretStoreError> read_secret() override;
    tl::expected<void, SecretStoreError> write_secret(std::string_view value) override;

private:
    std::string service_;
    std::string account_;
};

// An in-memory item for tests, safe to use from several threads. It can be told
// to fail, or to hold every call until `release()` (a service that never answers).
class MemorySecretStore final : public SecretStore {
public:
    explicit MemorySecretStore(std::optional<std::string> value = std::nullopt) : value_(std::move(value)) {}
    tl::expected<std::optional<std::string>, SecretStoreError> read_secret() override;
    tl::expected<void, SecretStoreError> write_secret(std::string_view value) override;

    std::optional<std::string> value() const;
    int writes() const;
    void fail_reads(bool on);
    void fail_writes(bool on);
    void hold(bool on);
    void release() { hold(false); }

private:
    void wait_while_held(std::unique_lock<std::mutex>& lock);

    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::optional<std::string> value_;
    int writes_ = 0;
    bool fail_reads_ = false;
    bool fail_writes_ = false;
    bool held_ = false;
};

}  // namespace desktop::secret_store
