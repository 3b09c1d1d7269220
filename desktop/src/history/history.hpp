// The clip history: the last 50 distinct clips this device has seen, newest
// first, in memory only. Lives in Control's `history`; the clipboard thread pushes
// into it and the page's commands read it, each holding the lock for one step.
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

inline constexpr std::size_t HISTORY_LIMIT = 50;
// Characters (Unicode scalar values) of a text item shown in its row.
inline constexpr std::size_t PREVIEW_CHARS = 200;

struct HistoryItem {
    ClipContent content;
    std::uint64_t id = 0;  // unique over the whole run
    bool operator==(const HistoryItem&) const = default;
};

struct ClipHistory {
    std::deque<HistoryItem> items;  // newest first, no two with equal content
    std::uint64_t next_id = 1;      // only grows; clearing keeps it
};

using SharedHistory = base::Guarded<ClipHistory>;

// Records one clip (caller holds the lock). Empty or all-white-space text is not
// recorded; equal content already present moves to the front under a new id.
void push_history(ClipHistory& history, const ClipContent& content);

// A copy of the item's content, or none (caller holds the lock).
std::optional<ClipContent> history_item(const ClipHistory& history, std::uint64_t id);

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
