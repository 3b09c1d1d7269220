/*
 * These tests drive MemoryClipboard through its Clipboard interface and its test hooks. They check
 * that each change moves the counter and replaces the content, that only set_ hooks reach the
 * listener, that armed failures refuse reads and writes with full messages and then wear off, and
 * that text and an image can be offered together while the counter is hidden.
 */
#include "clipboard/memory_clipboard.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "clipboard/image_codec.hpp"

namespace desktop::clipboard {
namespace {

TEST(MemoryClipboard, EveryChangeMovesTheCountAndReplacesTheContent) {
    MemoryClipboard cb;
    const auto start = cb.change_count();
    ASSERT_TRUE(start);
    EXPECT_EQ(cb.read_text().value(), std::nullopt);
    EXPECT_EQ(cb.read_image().value(), std::nullopt);

    cb.set_text("hello");
    EXPECT_GT(*cb.change_count(), *start);
    EXPECT_EQ(cb.read_text().value(), "hello");
    EXPECT_EQ(cb.read_image().value(), std::nullopt);

    const auto before = *cb.change_count();
    // A 1 x 1 RGBA write needs exactly 4 bytes. It is read back as PNG, and decoding it must give
    // the same pixels.
    ASSERT_TRUE(cb.write_image(1, 1, Bytes{1, 2, 3, 4}));
    EXPECT_GT(*cb.change_count(), before);
    EXPECT_EQ(cb.read_text().value(), std::nullopt);
    auto img = cb.read_image().value();
    ASSERT_TRUE(img);
    EXPECT_EQ(decode_image(*img)->pixels, (Bytes{1, 2, 3, 4}));
}

// The listener hears of other programs' copies only, as a desktop clipboard's
// owner notice; it runs unlocked, so it may read the clipboard at once.
TEST(MemoryClipboard, AnotherProgramsCopyTellsTheListenerAndItsOwnWritesDoNot) {
    MemoryClipboard cb;
    std::vector<std::uint64_t> heard;
    // The listener reads change_count itself, which would block if it were called with the mutex
    // held.
    cb.on_change([&] { heard.push_back(*cb.change_count()); });

    cb.set_text("one");
    cb.set_image(EncodedImage{ImageFormat::Png, Bytes{1}});
    cb.set_text_and_image("two", EncodedImage{ImageFormat::Png, Bytes{2}});
    ASSERT_EQ(heard.size(), 3u);
    EXPECT_LT(heard[0], heard[1]);
    // The last notice sees the count as it stands after all three copies.
    EXPECT_EQ(heard[2], *cb.change_count());

    // Neither of the clipboard's own writes may add to heard.
    ASSERT_TRUE(cb.write_text("mine"));
    ASSERT_TRUE(cb.write_image(1, 1, Bytes{1, 2, 3, 4}));
    EXPECT_EQ(heard.size(), 3u);

    // With the listener cleared, later copies are not reported.
    cb.on_change(nullptr);
    cb.set_text("unheard");
    EXPECT_EQ(heard.size(), 3u);
}

TEST(MemoryClipboard, RefusedWritesLeaveTheContentAndTheCountAlone) {
    MemoryClipboard cb;
    cb.set_text("keep");
    const auto count = cb.change_count();
    // One failure goes to write_text and the other to write_image, so the write at the end of this
    // test succeeds.
    cb.fail_writes(2);
    auto w1 = cb.write_text("x");
    ASSERT_FALSE(w1);
    // The message is the kind's prefix followed by the detail given when the write was refused.
    EXPECT_EQ(w1.error().message(), "Unknown error while interacting with the clipboard: NSPasteboard#writeObjects: returned false");
    auto w2 = cb.write_image(1, 1, Bytes{0, 0, 0, 0});
    ASSERT_FALSE(w2);
    EXPECT_EQ(w2.error().message(),
              "Unknown error while interacting with the clipboard: Failed to write the image to the pasteboard "
              "(`writeObjects` returned NO).");
    // Two refused writes leave the count exactly where set_text put it.
    EXPECT_EQ(cb.change_count(), count);
    EXPECT_EQ(cb.read_text().value(), "keep");
    EXPECT_TRUE(cb.write_text("now"));
    EXPECT_EQ(cb.read_text().value(), "now");
}

TEST(MemoryClipboard, RefusedReadsReportTheItemsError) {
    MemoryClipboard cb;
    cb.set_text("t");
    cb.fail_reads(1);
    auto r = cb.read_text();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Unknown error while interacting with the clipboard: NSPasteboard#pasteboardItems errored");
    // The single armed failure was used up, so the next read returns the text.
    EXPECT_EQ(cb.read_text().value(), "t");
}

TEST(MemoryClipboard, TextAndImageTogetherAreBothOffered) {
    MemoryClipboard cb;
    cb.set_text_and_image("words", EncodedImage{ImageFormat::Tiff, Bytes{1, 2}});
    EXPECT_EQ(cb.read_text().value(), "words");
    // The TIFF bytes come back as given, not converted to PNG.
    EXPECT_EQ(cb.read_image().value()->data, (Bytes{1, 2}));
    cb.hide_change_count(true);
    EXPECT_EQ(cb.change_count(), std::nullopt);
}

}  // namespace
}  // namespace desktop::clipboard
