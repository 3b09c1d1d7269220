// The trust store: paired devices and the X25519 public key each proved when it
// paired. Held in Control's `trust` behind one lock; every change is saved at once
// while that lock is held, so the file always holds a state the map really had.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "base/text.hpp"

namespace desktop::trust {

using Key32 = std::array<std::uint8_t, 32>;

inline constexpr const char* TRUSTED_FILE = "trusted";

// The longest device id the store takes in. Computer names stay far below it; with
// the cap on devices it keeps a full store one small frame and one small file.
inline constexpr std::size_t MAX_DEVICE_ID_BYTES = 255;
// The most devices the store takes in. No group of computers sharing one clipboard
// comes near it.
inline constexpr std::size_t MAX_TRUSTED_DEVICES = 1024;
// How many characters of an id an event shows.
inline constexpr std::size_t SHOWN_ID_CHARS = 40;

// Why an entry is not taken into the store. Whatever a peer vouches for or pairs
// with must survive the file exactly and keep the store bounded.
enum class EntryRefusal {
    IdNotStorable,  // empty, white space at either end, a control character or line break, or not UTF-8
    IdTooLong,      // longer than MAX_DEVICE_ID_BYTES
    LowOrderKey,    // a key of small order: anyone could hold a session under it
    StoreFull,      // a new device while the store already holds MAX_TRUSTED_DEVICES
};

enum class TrustErrorKind {
    Read,   // the file exists but could not be read as UTF-8 text
    Write,  // the new file could not be written or put in place
};

class TrustError {
public:
    TrustError(TrustErrorKind kind, base::IoError cause) noexcept : kind_(kind), cause_(cause) {}
    TrustErrorKind kind() const noexcept { return kind_; }
    const base::IoError& cause() const noexcept { return cause_; }
    // The cause's own text: the page and start-up show it after their lead-in.
    std::string message() const { return cause_.message(); }
    bool operator==(const TrustError&) const = default;

private:
    TrustErrorKind kind_;
    base::IoError cause_;
};

struct TrustStore {
    std::filesystem::path path;
    // Ordered by the ids' bytes, which is also the order of the file's lines.
    std::map<std::string, Key32> keys;
};

// The reason as events show it after the id.
std::string refusal_reason(EntryRefusal why);

// Why (id, key) may not be put into `store`, as a new entry or as the new key of a
// present id, or none when it may. An id that passes reads back from the file as
// itself, and no other id's line can be read as it.
std::optional<EntryRefusal> refuse_entry(const TrustStore& store, std::string_view id, const Key32& key);

// An id as an event names it: `transfer::visible_text` of SHOWN_ID_CHARS characters,
// so that a long id stays short and white space or a line break in it stays visible.
std::string shown_id(std::string_view id);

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
