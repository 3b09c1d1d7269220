// Where this device's id and identity live, and how start-up finds them: the data
// folder, `identity.key`, `device_id`, and a copy of the secret in the platform's
// secret store. Everything here runs on the main thread during start-up, except
// the secret-store calls, which run on detached side threads that start-up waits
// for a bounded time.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "crypto/crypto.hpp"
#include "base/channel.hpp"
#include "secret_store/secret_store.hpp"
#include "base/text.hpp"

namespace desktop::node {

inline constexpr std::uint16_t DEFAULT_PORT = 47653;
inline constexpr const char* DATA_FOLDER = ".tallowmere";
inline constexpr const char* IDENTITY_KEY_FILE = "identity.key";
inline constexpr const char* DEVICE_ID_FILE = "device_id";
inline constexpr auto KEYCHAIN_WAIT = std::chrono::seconds(3);

enum class IdentityErrorKind {
    CreateDataDir,
    ReadIdentityKey,
    WriteIdentityKey,
    ReadDeviceId,
    WriteDeviceId,
};

class IdentityError {
public:
    IdentityError(IdentityErrorKind kind, base::IoError cause) noexcept : kind_(kind), cause_(cause) {}
    IdentityErrorKind kind() const noexcept { return kind_; }
    const base::IoError& cause() const noexcept { return cause_; }
    // The underlying error's text (start-up puts "load identity" before it).
    std::string message() const { return cause_.message(); }

private:
    IdentityErrorKind kind_;
    base::IoError cause_;
};

// The home directory joined with `.tallowmere` (not created); `.tallowmere` in the
// current directory when there is no home directory.
std::filesystem::path data_dir();

// The first 32 bytes of the file; fewer is an unexpected-end-of-file error.
tl::expected<core::crypto::Key32, IdentityError> read_identity_key(const std::filesystem::path& path);
// Replaces the file through its temporary sibling; the result is always mode 0600.
tl::expected<void, IdentityError> write_identity_key(const std::filesystem::path& path,
                                                     const core::crypto::SecretKey& secret);

// The content of `device_id` trimmed, or else a name from the environment, the
// `hostname` command or "desktop", which is then written to `device_id`.
tl::expected<std::string, IdentityError> device_name(const std::filesystem::path& data_dir);

// `TALLOWMERE_PORT` when it is a decimal u16 (optional "+"), else 47653.
std::uint16_t listen_port();
std::optional<std::uint16_t> parse_port(std::string_view text) noexcept;

// The identity item in the platform's secret store.
std::shared_ptr<secret_store::SecretStore> keychain_entry();

// Sends the item's value, or none on any failure (a missing item included). A gone
// receiver drops the value.
void read_keychain_identity(const std::shared_ptr<secret_store::SecretStore>& store,
                            const base::Sender<std::optional<std::string>>& reply);

struct ResolvedIdentity {
    std::string device_id;
    core::crypto::Identity identity;
};

struct IdentitySources {
    std::filesystem::path data_dir;
    std::shared_ptr<secret_store::SecretStore> keychain;
    // How long start-up waits for each secret-store call.
    std::chrono::milliseconds keychain_wait = KEYCHAIN_WAIT;
};

// Start-up's first step: the keychain value wins when it is 64 hex digits (the file
// is made to match); else `identity.key`; else a fresh random secret. The keychain
// is written back only when it offered no usable value, and its failures are
// ignored. Any error returned stops start-up with "load identity".
tl::expected<ResolvedIdentity, IdentityError> resolve_identity(const IdentitySources& sources);
tl::expected<ResolvedIdentity, IdentityError> resolve_identity();

}  // namespace desktop::node
