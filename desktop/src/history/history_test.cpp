/*
 * Tests for the clip history: each builds a fresh ClipHistory, or a SharedHistory when it goes
 * through the locking commands, pushes clips and checks ids, order, rows, packing of older images
 * and the refusal of damaged packed data. Images are built with make_rgba, so their data carries
 * its header, and picture() makes ones large enough to cross PACK_FROM.
 */
#include "history/history.hpp"

#include <nlohmann/json.hpp>
#include <gtest/gtest.h>

namespace desktop::history {
namespace {

using core::message::ImageContent;
using core::message::TextContent;

ClipContent text(std::string s) { return TextContent{std::move(s)}; }

// Ids in history order, newest first, so one comparison checks both which items remain and their
// order.
std::vector<std::uint64_t> ids(const ClipHistory& h) {
    std::vector<std::uint64_t> out;
    for (const auto& i : h.items) out.push_back(i.id);
    return out;
}

TEST(ClipHistory, BlankTextIsNotRecorded) {
    // A blank text is refused before an id is taken, so next_id stays at 1; the last two entries
    // are multi-byte UTF-8, so blankness must be judged by character, not by ASCII space alone.
    const std::vector<std::string> blanks = {"", "  ", "\t\n\r", "\xc2\xa0", "\xe2\x80\x83\xe3\x80\x80"};
    for (const auto& b : blanks) {
        SCOPED_TRACE(b);
        ClipHistory h;
        push_history(h, text(b));
        EXPECT_TRUE(h.items.empty());
        EXPECT_EQ(h.next_id, 1u);
    }
    ClipHistory h;
    // Text with space around a letter is not blank and is recorded as it stands.
    push_history(h, text(" x "));
    EXPECT_EQ(h.items.size(), 1u);
}

TEST(ClipHistory, FiftyFirstClipPushesOutTheOldest) {
    ClipHistory h;
    // Pushes 51 distinct texts with ids 1 to 51; the 51st push drops id 1 off the back, leaving 51
    // at the front and 2 at the back.
    for (int i = 1; i <= 51; ++i) push_history(h, text("clip " + std::to_string(i)));
    ASSERT_EQ(h.items.size(), HISTORY_LIMIT);
    EXPECT_EQ(h.items.front().id, 51u);
    EXPECT_EQ(h.items.back().id, 2u);
    // The dropped id is gone for good, while the oldest kept one still returns its text.
    EXPECT_FALSE(history_item(h, 1).has_value());
    EXPECT_EQ(history_item(h, 2), text("clip 2"));
}

TEST(ClipHistory, RecordingEqualContentMovesItToTheFrontUnderANewId) {
    ClipHistory h;
    push_history(h, text("a"));
    push_history(h, ImageContent{"image/x-tallowmere-rgba", {0, 0, 0, 1, 0, 0, 0, 1, 9, 9, 9, 9}});
    push_history(h, text("b"));
    // Pushing "a" again erases id 1 and adds it at the front as id 4, so the order becomes 4, 3,
    // 2.
    push_history(h, text("a"));
    EXPECT_EQ(ids(h), (std::vector<std::uint64_t>{4, 3, 2}));
    EXPECT_EQ(h.items.front().content, text("a"));
    // Same bytes under another type is other content.
    push_history(h, ImageContent{"image/png", {0, 0, 0, 1, 0, 0, 0, 1, 9, 9, 9, 9}});
    // The digest covers the mime as well as the bytes, so this becomes a fourth item instead of
    // replacing id 2.
    EXPECT_EQ(h.items.size(), 4u);
}

TEST(ClipHistory, IdsContinueAfterAClear) {
    SharedHistory shared;
    push_history(*shared.lock(), text("a"));
    push_history(*shared.lock(), text("b"));
    // Clearing empties the items but leaves next_id at 3, so "c" gets id 3 and ids 1 and 2 are
    // never handed out again.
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
    // Each ü takes two bytes, so the first 200 of its 250 characters come to 400 bytes of preview.
    EXPECT_EQ(rows[1].preview.size(), 400u);
    // Rows are newest first, so the 250-x text pushed first is last, cut to 200 characters, and as
    // text it reports 0 bytes.
    EXPECT_EQ(rows[2].preview, std::string(200, 'x'));
    EXPECT_EQ(rows[2].bytes, 0u);
}

TEST(ClipHistory, ImageRowHasEmptyPreviewAndCountsTheHeader) {
    SharedHistory shared;
    // A 2 by 1 picture has 8 pixel bytes; with the header its data is 16 bytes, which is what the
    // row reports.
    push_history(*shared.lock(), ImageContent{"image/x-tallowmere-rgba", core::message::make_rgba(2, 1, std::vector<std::uint8_t>(8, 1))});
    const auto rows = clip_history(shared);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0], (HistoryItemDto{1, "image", "", 16}));
    // Conversion goes through to_json, so the dump also checks the member order id, kind, preview,
    // bytes.
    nlohmann::ordered_json j = rows[0];
    EXPECT_EQ(j.dump(), R"({"id":1,"kind":"image","preview":"","bytes":16})");
}

// A picture big enough to be packed, of flat areas with noise in them, like a
// screenshot; `seed` changes the noise, so two seeds are two distinct pictures.
ClipContent picture(std::uint32_t seed, std::uint32_t w = 256, std::uint32_t h = 128) {
    // Every byte starts at one flat value and every 97th is overwritten from a sequence started at
    // the seed, so seeds give distinct digests while most data still deflates well; 256 by 128
    // pixels is 131072 pixel bytes, twice PACK_FROM.
    std::vector<std::uint8_t> px(std::size_t{w} * h * 4, 0x30);
    std::uint32_t x = seed * 2654435761u + 1;
    for (std::size_t i = 0; i < px.size(); i += 97) {
        x = x * 1664525u + 1013904223u;
        px[i] = static_cast<std::uint8_t>(x >> 24);
    }
    return ImageContent{"image/x-tallowmere-rgba", core::message::make_rgba(w, h, px)};
}

// Length of an image's data, header included; std::get throws on text content, failing the test.
std::size_t data_size(const ClipContent& c) { return std::get<ImageContent>(c).data.size(); }

TEST(ClipHistory, OlderImagesArePackedAndChosenAgainWithTheExactPixels) {
    SharedHistory shared;
    const auto first = picture(1), second = picture(2), third = picture(3);
    ASSERT_GE(data_size(first), PACK_FROM);
    push_history(*shared.lock(), first);
    pack_older_images(shared);
    // The newest item keeps its bytes: it is the buffer the clipboard serves.
    EXPECT_FALSE(shared.lock()->items.front().packed.has_value());
    push_history(*shared.lock(), text("between"));
    push_history(*shared.lock(), second);
    push_history(*shared.lock(), third);
    // The order is now third (id 4), second (3), "between" (2), first (1), so the images at
    // indices 1 and 3 get packed and the text between them is left alone.
    pack_older_images(shared);
    {
        auto h = shared.lock();
        ASSERT_EQ(h->items.size(), 4u);
        EXPECT_EQ(h->items[0].content, third);
        EXPECT_FALSE(h->items[0].packed.has_value());
        for (std::size_t i : {1u, 3u}) {
            SCOPED_TRACE(i);
            ASSERT_TRUE(h->items[i].packed.has_value());
            EXPECT_TRUE(std::get<ImageContent>(h->items[i].content).data.empty());
            // picture()'s flat areas let deflate shrink it below a quarter of its whole length.
            EXPECT_LT(h->items[i].packed->deflated.size(), data_size(first) / 4);
        }
    }
    // Ids 3 and 1 inflate back to exactly the pictures pushed, compared byte for byte.
    EXPECT_EQ(history_item(*shared.lock(), 3), second);
    EXPECT_EQ(history_item(*shared.lock(), 1), first);
    // Rows still give the unpacked length; packing again changes nothing.
    const auto rows = clip_history(shared);
    // The row's bytes come from the recorded unpacked size, not from the deflated length.
    EXPECT_EQ(rows[1], (HistoryItemDto{3, "image", "", data_size(second)}));
    EXPECT_EQ(rows[3], (HistoryItemDto{1, "image", "", data_size(first)}));
    const auto packed_before = shared.lock()->items[3].packed;
    // Items already packed are skipped, so the deflated buffer stays equal.
    pack_older_images(shared);
    EXPECT_EQ(shared.lock()->items[3].packed, packed_before);
    // A packed picture copied again is the same content: it moves to the front whole.
    push_history(*shared.lock(), first);
    {
        auto h = shared.lock();
        // The packed id 1 has the same digest and is erased, and first returns as id 5 with its
        // pixels whole, so the count stays 4.
        EXPECT_EQ(h->items.size(), 4u);
        EXPECT_EQ(h->items.front().content, first);
        EXPECT_FALSE(h->items.front().packed.has_value());
    }
}

TEST(ClipHistory, DamagedPackedItemIsRefusedNotServed) {
    const auto content = picture(5);
    const auto& data = std::get<ImageContent>(content).data;
    // The good packing must round-trip first, or the damaged variants built from it would prove
    // nothing.
    const PackedImage good = pack_bytes(data);
    ASSERT_EQ(unpack_bytes(good), std::optional<core::message::Bytes>(core::message::Bytes(data.begin(), data.end())));
    const core::message::Bytes deflated(good.deflated.begin(), good.deflated.end());
    auto with = [&](core::message::Bytes bytes, std::uint64_t size) { return PackedImage{std::move(bytes), size}; };
    auto flipped = deflated;
    flipped[flipped.size() / 2] ^= 0x5a;
    auto trailing = deflated;
    trailing.push_back(0);
    // A size one short leaves inflate no room to reach the stream end; one long leaves total_out
    // short; a trailing byte leaves avail_in nonzero; 1 << 40 passes the 32-bit length limit and
    // is refused before any buffer is allocated; empty data fails the first check.
    const struct {
        const char* name;
        PackedImage packed;
    } cases[] = {
        {"cut short", with({deflated.begin(), deflated.end() - 9}, good.size)},
        {"a byte changed", with(flipped, good.size)},
        {"bytes after the end", with(trailing, good.size)},
        {"longer than recorded", with(deflated, good.size - 1)},
        {"shorter than recorded", with(deflated, good.size + 1)},
        {"a length no deflate reaches", with(deflated, std::uint64_t{1} << 40)},
        {"nothing packed", with({}, good.size)},
        {"not deflate at all", with({1, 2, 3, 4, 5, 6, 7, 8}, 64)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(unpack_bytes(c.packed).has_value());
        ClipHistory h;
        // Each damaged form also sits on an image item with id 7, so the refusal is seen through
        // history_item: none, never partial pixels.
        h.items.push_back(HistoryItem{ImageContent{"image/x-tallowmere-rgba", {}}, 7, {}, c.packed});
        EXPECT_FALSE(history_item(h, 7).has_value());
    }
    // Packed data on a text item is damage too.
    ClipHistory h;
    // The good packing inflates fine, yet unpack refuses it because the item's content is not an
    // image.
    h.items.push_back(HistoryItem{text("t"), 8, {}, good});
    EXPECT_FALSE(history_item(h, 8).has_value());
}

TEST(ClipHistory, SmallImagesAndTextStayWhole) {
    SharedHistory shared;
    // Its 16 bytes are far below PACK_FROM, so though it ends at index 2, old enough to pack, it
    // stays whole.
    const ClipContent small = ImageContent{"image/x-tallowmere-rgba", core::message::make_rgba(2, 1, std::vector<std::uint8_t>(8, 1))};
    push_history(*shared.lock(), small);
    push_history(*shared.lock(), text("a"));
    push_history(*shared.lock(), text("b"));
    pack_older_images(shared);
    auto h = shared.lock();
    for (const auto& item : h->items) EXPECT_FALSE(item.packed.has_value());
    EXPECT_EQ(h->items.back().content, small);
}

TEST(ClipHistory, PreviewCountsAnInvalidByteAsOneCharacter) {
    // The two invalid bytes count as one character each, so three characters end after "a".
    EXPECT_EQ(first_chars("\xff\xfe" "abc", 3), "\xff\xfe" "a");
    // The four-byte sequence is one character, so n of 1 keeps all four bytes.
    EXPECT_EQ(first_chars("\xf0\x9f\x8d\x8e" "z", 1), "\xf0\x9f\x8d\x8e");
    // An invalid byte counts as a character that is not space, so the text is not blank.
    EXPECT_FALSE(is_blank("\xff"));
}

}  // namespace
}  // namespace desktop::history
