#include "history/history.hpp"

#include <nlohmann/json.hpp>
#include <gtest/gtest.h>

namespace desktop::history {
namespace {

using core::message::ImageContent;
using core::message::TextContent;

ClipContent text(std::string s) { return TextContent{std::move(s)}; }

std::vector<std::uint64_t> ids(const ClipHistory& h) {
    std::vector<std::uint64_t> out;
    for (const auto& i : h.items) out.push_back(i.id);
    return out;
}

TEST(ClipHistory, BlankTextIsNotRecorded) {
    const std::vector<std::string> blanks = {"", "  ", "\t\n\r", "\xc2\xa0", "\xe2\x80\x83\xe3\x80\x80"};
    for (const auto& b : blanks) {
        SCOPED_TRACE(b);
        ClipHistory h;
        push_history(h, text(b));
        EXPECT_TRUE(h.items.empty());
        EXPECT_EQ(h.next_id, 1u);
    }
    ClipHistory h;
    push_history(h, text(" x "));
    EXPECT_EQ(h.items.size(), 1u);
}

TEST(ClipHistory, FiftyFirstClipPushesOutTheOldest) {
    ClipHistory h;
    for (int i = 1; i <= 51; ++i) push_history(h, text("clip " + std::to_string(i)));
    ASSERT_EQ(h.items.size(), HISTORY_LIMIT);
    EXPECT_EQ(h.items.front().id, 51u);
    EXPECT_EQ(h.items.back().id, 2u);
    EXPECT_FALSE(history_item(h, 1).has_value());
    EXPECT_EQ(history_item(h, 2), text("clip 2"));
}

TEST(ClipHistory, RecordingEqualContentMovesItToTheFrontUnderANewId) {
    ClipHistory h;
    push_history(h, text("a"));
    push_history(h, ImageContent{"image/x-tallowmere-rgba", {0, 0, 0, 1, 0, 0, 0, 1, 9, 9, 9, 9}});
    push_history(h, text("b"));
    push_history(h, text("a"));
    EXPECT_EQ(ids(h), (std::vector<std::uint64_t>{4, 3, 2}));
    EXPECT_EQ(h.items.front().content, text("a"));
    // Same bytes under another type is other content.
    push_history(h, ImageContent{"image/png", {0, 0, 0, 1, 0, 0, 0, 1, 9, 9, 9, 9}});
    EXPECT_EQ(h.items.size(), 4u);
}

TEST(ClipHistory, IdsContinueAfterAClear) {
    SharedHistory shared;
    push_history(*shared.lock(), text("a"));
    push_history(*shared.lock(), text("b"));
    clip_history_clear(shared);
    EXPECT_TRUE(clip_history(shared).empty());
    EXPECT_FALSE(history_item(*shared.lock(), 1).has_value());
    push_history(*shared.lock(), text("c"));
    EXPECT_EQ(clip_history(shared).front().id, 3u);
}

TEST(ClipHistory, RowsPreviewTwoHundredCharactersNotBytes) {
    SharedHistory shared;
    push_history(*shared.lock(), text(std::string(250, 'x')));
    std::string umlauts;
    for (int i = 0; i < 250; ++i) umlauts += "\xc3\xbc";  // ü
    push_history(*shared.lock(), text(umlauts));
    push_history(*shared.lock(), text("line one\nline two  "));
    const auto rows = clip_history(shared);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].preview, "line one\nline two  ");
    EXPECT_EQ(rows[1].preview.size(), 400u);
    EXPECT_EQ(rows[2].preview, std::string(200, 'x'));
    EXPECT_EQ(rows[2].bytes, 0u);
}

TEST(ClipHistory, ImageRowHasEmptyPreviewAndCountsTheHeader) {
    SharedHistory shared;
    push_history(*shared.lock(), ImageContent{"image/x-tallowmere-rgba", core::message::make_rgba(2, 1, std::vector<std::uint8_t>(8, 1))});
    const auto rows = clip_history(shared);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0], (HistoryItemDto{1, "image", "", 16}));
    nlohmann::ordered_json j = rows[0];
    EXPECT_EQ(j.dump(), R"({"id":1,"kind":"image","preview":"","bytes":16})");
}

TEST(ClipHistory, PreviewCountsAnInvalidByteAsOneCharacter) {
    EXPECT_EQ(first_chars("\xff\xfe" "abc", 3), "\xff\xfe" "a");
    EXPECT_EQ(first_chars("\xf0\x9f\x8d\x8e" "z", 1), "\xf0\x9f\x8d\x8e");
    EXPECT_FALSE(is_blank("\xff"));
}

}  // namespace
}  // namespace desktop::history
