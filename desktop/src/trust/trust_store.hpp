// The trust store: paired devices and the X25519 public key each proved when it
// paired. Held in Control's `trust` behind one lock; every change is saved at once
// while that lock is held, so the file always holds a state the map really had.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

#include <tl/expected.hpp>

#include "transfer/text.hpp"

namespace desktop::trust {

using Key32 = std::array<std::uint8_t, 32>;

inline constexpr const char* kTrustedFile = "trusted";

enum class TrustErrorKind {
    Read,   // the file exists but could not be read as UTF-8 text
    Write,  // the new file could not be written or put in place
};

class TrustError {
public:
    TrustError(TrustErrorKind kind, transfer::IoError cause) noexcept : kind_(kind), cause_(cause) {}
    TrustErrorKind kind() const noexcept { return kind_; }
    const transfer::IoError& cause() const noexcept { return cause_; }
    // The cause's own text: the page and start-up show it after their lead-in.
    std::string message() const { return cause_.message(); }
    bool operator==(const TrustError&) const = default;

private:
    TrustErrorKind kind_;
    transfer::IoError cause_;
};

struct TrustStore {
    std::filesystem::path path;
    // Ordered by the ids' bytes, which is also the order of the file's lines.
    std::map<std::string, Key32> keys;
};

// A missing file gives an empty store; malformed lines are skipped.
tl::expected<TrustStore, TrustError> load_trust_store(const std::filesystem::path& path);

// The store's text: one "id key\n" line per entry in id order. An id holding a line
// feed cannot be written as a line and is left out (it stays trusted in memory).
std::string format_trust_store(const TrustStore& store);
// Parses a file's text as `load_trust_store` does.
std::map<std::string, Key32> parse_trust_lines(std::string_view text);

// Rewrites the file whole, through its temporary sibling. The caller holds the lock.
tl::expected<void, TrustError> save_trust_store(const TrustStore& store);

}  // namespace desktop::trust
