// The clip history: the last 50 distinct clips this device has seen, newest
// first, in memory only. Lives in Control's `history`; the clipboard thread pushes
// into it and the page's commands read it, each holding the lock for one step.
//
// Only the newest item keeps an image as its full pixels (the buffer it shares with
// the clipboard and the sessions); an older image is kept deflated, some tens of KB
// for a 16 MB screenshot, and inflated again when it is chosen. The clipboard thread
// packs them after each clip with `pack_older_images`, outside the lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "message/message.hpp"
#include "base/guarded.hpp"

namespace desktop::history {

using core::message::ClipContent;
using core::message::Digest;

inline constexpr std::size_t HISTORY_LIMIT = 50;
// Characters (Unicode scalar values) of a text item shown in its row.
inline constexpr std::size_t PREVIEW_CHARS = 200;

// Image data shorter than this stays whole: packing it would save little.
inline constexpr std::size_t PACK_FROM = std::size_t{64} << 10;

// An older image item's data, deflated; `size` is its length unpacked.
struct PackedImage {
    core::message::SharedBytes deflated;
    std::uint64_t size = 0;
    bool operator==(const PackedImage&) const = default;
};

struct HistoryItem {
    // A packed image keeps its mime here and its data (empty here) in `packed`.
    ClipContent content;
    std::uint64_t id = 0;  // unique over the whole run
    Digest digest{};       // of the whole content, packed or not
    std::optional<PackedImage> packed;
    bool operator==(const HistoryItem&) const = default;
};

struct ClipHistory {
    std::deque<HistoryItem> items;  // newest first, no two with equal content
    std::uint64_t next_id = 1;      // only grows; clearing keeps it
};

using SharedHistory = base::Guarded<ClipHistory>;

// Records one clip (caller holds the lock). Empty or all-white-space text is not
// recorded; equal content already present moves to the front under a new id.
// `digest` is content_digest(content), which the caller has mostly computed already.
void push_history(ClipHistory& history, const ClipContent& content, const Digest& digest);
void push_history(ClipHistory& history, const ClipContent& content);

// A copy of the item (its packed data shared, not copied), or none (caller holds the lock).
std::optional<HistoryItem> find_item(const ClipHistory& history, std::uint64_t id);

// The item's whole content: a packed image is inflated (any thread, no lock needed).
// None when packed data does not inflate to exactly the length recorded.
std::optional<ClipContent> unpack(const HistoryItem& item);

// find_item and unpack in one step (caller holds the lock).
std::optional<ClipContent> history_item(const ClipHistory& history, std::uint64_t id);

// Deflates every image item but the newest that is still kept whole, taking the
// lock only to find them and to swap each one's data for its packed form. An item
// that left the history meanwhile is skipped.
void pack_older_images(SharedHistory& history);

// Deflated form of `data`, and its inverse for exactly `size` bytes (none otherwise).
PackedImage pack_bytes(core::message::ByteView data);
std::optional<core::message::Bytes> unpack_bytes(const PackedImage& packed);

// One row of the page's list; JSON members in this order.
struct HistoryItemDto {
    std::uint64_t id = 0;
    std::string kind;     // "text" or "image"
    std::string preview;  // text: the first 200 characters; image: empty
    std::uint64_t bytes = 0;  // image: length of the data (header included); text: 0
    bool operator==(const HistoryItemDto&) const = default;
};

HistoryItemDto to_dto(const HistoryItem& item);

// Member order matters to the page, so only the order-keeping JSON type is served.
void to_json(nlohmann::ordered_json& j, const HistoryItemDto& dto);

// The engine side of the page's history commands.
std::vector<HistoryItemDto> clip_history(SharedHistory& history);
void clip_history_clear(SharedHistory& history);

// True when every character of `text` is Unicode White_Space (also for the empty
// text). Bytes that are not valid UTF-8 count as characters that are not space.
bool is_blank(std::string_view text) noexcept;

// The first `n` characters of `text`; an invalid byte counts as one character.
std::string first_chars(std::string_view text, std::size_t n);

}  // namespace desktop::history
