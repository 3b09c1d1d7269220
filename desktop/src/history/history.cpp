#include "history/history.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/text.hpp"

namespace desktop::history {

bool is_blank(std::string_view text) noexcept { return base::trim(text).empty(); }

std::string first_chars(std::string_view text, std::size_t n) { return std::string(base::utf8_prefix(text, n)); }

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
        dto.preview = first_chars(t->text, PREVIEW_CHARS);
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
