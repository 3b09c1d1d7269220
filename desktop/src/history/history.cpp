#include "history/history.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

namespace desktop::history {
namespace {

// Length of the UTF-8 sequence starting at `s[i]` and its scalar value; an invalid
// or truncated sequence is one byte long and decodes to no value.
struct Decoded {
    std::size_t len;
    std::optional<char32_t> cp;
};

Decoded decode_at(std::string_view s, std::size_t i) noexcept {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) return {1, b0};
    std::size_t len = 0;
    char32_t cp = 0;
    char32_t min = 0;
    if ((b0 & 0xE0) == 0xC0) {
        len = 2, cp = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3, cp = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4, cp = b0 & 0x07, min = 0x10000;
    } else {
        return {1, std::nullopt};
    }
    if (i + len > s.size()) return {1, std::nullopt};
    for (std::size_t k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) return {1, std::nullopt};
        cp = (cp << 6) | (b & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {1, std::nullopt};
    return {len, cp};
}

bool is_white_space(char32_t c) noexcept {
    switch (c) {
        case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
        case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
        case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

}  // namespace

bool is_blank(std::string_view text) noexcept {
    for (std::size_t i = 0; i < text.size();) {
        const auto d = decode_at(text, i);
        if (!d.cp || !is_white_space(*d.cp)) return false;
        i += d.len;
    }
    return true;
}

std::string first_chars(std::string_view text, std::size_t n) {
    std::size_t i = 0;
    for (std::size_t count = 0; count < n && i < text.size(); ++count) i += decode_at(text, i).len;
    return std::string(text.substr(0, i));
}

void push_history(ClipHistory& history, const ClipContent& content) {
    if (const auto* t = std::get_if<core::message::TextContent>(&content); t && is_blank(t->text)) return;
    std::erase_if(history.items, [&](const HistoryItem& item) { return item.content == content; });
    history.items.push_front(HistoryItem{content, history.next_id++});
    while (history.items.size() > HISTORY_LIMIT) history.items.pop_back();
}

std::optional<ClipContent> history_item(const ClipHistory& history, std::uint64_t id) {
    for (const auto& item : history.items) {
        if (item.id == id) return item.content;
    }
    return std::nullopt;
}

HistoryItemDto to_dto(const HistoryItem& item) {
    HistoryItemDto dto;
    dto.id = item.id;
    dto.kind = core::message::kind_name(item.content);
    if (const auto* t = std::get_if<core::message::TextContent>(&item.content)) {
        dto.preview = first_chars(t->text, kPreviewChars);
    } else {
        dto.bytes = std::get<core::message::ImageContent>(item.content).data.size();
    }
    return dto;
}

void to_json(nlohmann::ordered_json& j, const HistoryItemDto& dto) {
    j = nlohmann::ordered_json::object();
    j["id"] = dto.id;
    j["kind"] = dto.kind;
    j["preview"] = dto.preview;
    j["bytes"] = dto.bytes;
}

std::vector<HistoryItemDto> clip_history(SharedHistory& history) {
    std::deque<HistoryItem> copy;
    {
        auto h = history.lock();
        copy = h->items;
    }
    std::vector<HistoryItemDto> rows;
    rows.reserve(copy.size());
    for (const auto& item : copy) rows.push_back(to_dto(item));
    return rows;
}

void clip_history_clear(SharedHistory& history) { history.lock()->items.clear(); }

}  // namespace desktop::history
