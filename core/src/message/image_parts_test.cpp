/*
 * Tests cutting and reassembling images. Pieces from `image_part` are sent through the codec into
 * `ImageAssembly`, and hand-built pieces from `piece()` carry headers a real sender would never
 * produce. The tests cover pixel-exact round trips at several sizes and piece lengths, which clips
 * qualify, each refusal kind and what later pieces of a refused image get, replacement by a new
 * image, expiry, and `abandon`.
 */
#include "message/image_parts.hpp"

#include <gtest/gtest.h>

namespace core::message {
namespace {

using Kind = ImageAssemblyError::Kind;
using Clock = ImageAssembly::Clock;

ImageContent picture(std::uint32_t w, std::uint32_t h) {
    Bytes pixels(std::size_t{4} * w * h);
    // The bytes vary with their position, so a piece placed at the wrong offset changes the image
    // and fails the comparison.
    for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<std::uint8_t>(i * 131 + i / 7);
    return ImageContent{RGBA_MIME, make_rgba(w, h, pixels)};
}

// A piece as the receiver sees it: through the codec.
ImagePart over_the_wire(const ImagePart& part) {
    // Encoding and decoding give a piece that owns a copy of its bytes, as a receiver has; this
    // also checks that the codec keeps every field.
    auto decoded = decode(*encode(Extension{part}));
    return std::get<ImagePart>(std::get<Extension>(*decoded));
}

ImagePart piece(std::uint32_t id, std::uint32_t w, std::uint32_t h, std::uint64_t offset, std::size_t n) {
    // `n` bytes of 0x5a at `from` 0, with id, sides and offset exactly as given, whether they fit
    // or not.
    return ImagePart{id, w, h, offset, std::make_shared<const Bytes>(n, std::uint8_t{0x5a}), 0, n};
}

TEST(ImageParts, AnImageCutIntoPiecesComesBackPixelExact) {
    const struct {
        std::uint32_t w, h;
        std::size_t part;
    } cases[] = {
        {1, 1, IMAGE_PART_BYTES},  // one piece
        {3, 2, 5},                 // pieces that split pixels
        {1025, 7, 4096},           // a short last piece
        {64, 64, 4096},            // pieces that end exactly at the end
        {3840, 2160, IMAGE_PART_BYTES},
    };
    // The case of 3×2 pixels cut into 5-byte pieces has 24 pixel bytes: four pieces of 5 and a
    // last one of 4, so pieces end in the middle of pixels.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
        const auto image = picture(c.w, c.h);
        ASSERT_TRUE(can_send_in_parts(image));
        ImageAssembly assembly;
        std::optional<ImageContent> done;
        std::size_t pieces = 0;
        // The loop runs until `add` returns the finished clip; the ASSERT_LT stops it if the
        // offset passes the end first.
        for (std::uint64_t offset = 0; !done; offset += c.part) {
            ASSERT_LT(offset, std::uint64_t{4} * c.w * c.h);
            const auto part = image_part(image, 9, offset, c.part);
            // Checked on the sender's piece, before the codec copies it.
            EXPECT_EQ(part.source.get(), image.data.buffer().get()) << "a piece copied the clip";
            auto got = assembly.add(over_the_wire(part), Clock::now());
            ASSERT_TRUE(got) << got.error().message();
            done = *got;
            ++pieces;
        }
        // Ceiling division: 1025×7 is 28700 bytes, which in 4096-byte pieces gives 7 full pieces
        // and one of 28, so 8.
        EXPECT_EQ(pieces, (std::size_t{4} * c.w * c.h + c.part - 1) / c.part);
        EXPECT_EQ(*done, image);
        EXPECT_EQ(content_digest(*done), content_digest(image));
        EXPECT_FALSE(assembly.busy());
    }
}

TEST(ImageParts, OnlyAParsableRgbaClipIsSentInPieces) {
    // The three refusals are a wrong mime, 7 bytes (shorter than the 8-byte header), and a header
    // for 2×2 that needs 16 pixel bytes but has 15.
    EXPECT_FALSE(can_send_in_parts(ImageContent{"image/png", Bytes(100)}));
    EXPECT_FALSE(can_send_in_parts(ImageContent{RGBA_MIME, Bytes(7)}));
    EXPECT_FALSE(can_send_in_parts(ImageContent{RGBA_MIME, make_rgba(2, 2, Bytes(15))}));
}

TEST(ImageParts, MalformedSequencesDropTheImageWithTheirReason) {
    ImageLimits small;
    small.max_side = 100;
    // The cap is 4·50·50 = 10000 bytes, so 60×60 (14400 bytes) is refused as BadSize even though
    // both sides are under 100.
    small.max_bytes = 4 * 50 * 50;
    struct Step {
        ImagePart part;
        std::optional<Kind> error;  // none: taken
    };
    // For "a piece twice", a 4×4 image has 64 pixel bytes: pieces at 0 and 8 are taken, then
    // offset 8 again meets an expected 16 and is OutOfOrder.
    const struct {
        const char* name;
        std::vector<Step> steps;
    } cases[] = {
        {"zero width", {{piece(1, 0, 5, 0, 0), Kind::BadSize}}},
        {"zero height", {{piece(1, 5, 0, 0, 0), Kind::BadSize}}},
        {"a side above the limit", {{piece(1, 101, 1, 0, 4), Kind::BadSize}}},
        {"more bytes than the cap", {{piece(1, 60, 60, 0, 4), Kind::BadSize}}},
        {"sides whose product overflows 32 bits", {{piece(1, 0xffffffff, 0xffffffff, 0, 4), Kind::BadSize}}},
        {"a first piece not at 0", {{piece(1, 4, 4, 8, 8), Kind::OutOfOrder}}},
        {"a gap", {{piece(1, 4, 4, 0, 8), std::nullopt}, {piece(1, 4, 4, 16, 8), Kind::OutOfOrder}}},
        {"a piece twice", {{piece(1, 4, 4, 0, 8), std::nullopt}, {piece(1, 4, 4, 0 + 8, 8), std::nullopt},
                           {piece(1, 4, 4, 8, 8), Kind::OutOfOrder}}},
        {"another id midway", {{piece(1, 4, 4, 0, 8), std::nullopt}, {piece(2, 4, 4, 8, 8), Kind::OutOfOrder}}},
        {"another size midway", {{piece(1, 4, 4, 0, 8), std::nullopt}, {piece(1, 2, 8, 8, 8), Kind::OutOfOrder}}},
        {"past the end", {{piece(1, 4, 4, 0, 60), std::nullopt}, {piece(1, 4, 4, 60, 8), Kind::Overrun}}},
        {"one piece too long", {{piece(1, 2, 2, 0, 17), Kind::Overrun}}},
        // After a refusal the image's other pieces cost no report each.
        {"the rest of a refused image", {{piece(1, 101, 1, 0, 4), Kind::BadSize}, {piece(1, 101, 1, 4, 4), std::nullopt},
                                         {piece(1, 101, 1, 8, 4), std::nullopt}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ImageAssembly assembly(small);
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            SCOPED_TRACE(i);
            auto got = assembly.add(c.steps[i].part, Clock::now());
            if (c.steps[i].error) {
                ASSERT_FALSE(got);
                EXPECT_EQ(got.error().kind(), *c.steps[i].error);
                // A refusal must also free the image under way, not only report it.
                EXPECT_FALSE(assembly.busy()) << "a refused image is still held";
            } else {
                ASSERT_TRUE(got) << got.error().message();
                EXPECT_FALSE(*got);
            }
        }
        // The next image is taken as usual.
        const auto image = picture(3, 3);
        // After any of these sequences, a fresh 3×3 image (36 bytes, one piece at the default
        // size) is still assembled, so no refusal blocks the assembly.
        auto next = assembly.add(image_part(image, 77, 0), Clock::now());
        ASSERT_TRUE(next && *next);
        EXPECT_EQ(**next, image);
    }
}

TEST(ImageParts, ANewImageReplacesAnUnfinishedOne) {
    ImageAssembly assembly;
    // An 8×8 image has 256 pixel bytes, so 16 bytes leave it unfinished.
    ASSERT_TRUE(assembly.add(piece(1, 8, 8, 0, 16), Clock::now()));
    const auto image = picture(5, 4);
    // Offset 0 with another id replaces the unfinished image, and this one piece completes the new
    // one.
    auto got = assembly.add(image_part(image, 2, 0), Clock::now());
    ASSERT_TRUE(got && *got);
    EXPECT_EQ(**got, image);
    // The first image's late pieces no longer fit anything.
    auto late = assembly.add(piece(1, 8, 8, 16, 16), Clock::now());
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().kind(), Kind::OutOfOrder);
}

TEST(ImageParts, AnImageNotFinishedInTimeIsDroppedAndItsMemoryGoesBack) {
    ImageLimits limits;
    limits.max_time = std::chrono::seconds(5);
    const auto t0 = Clock::now();
    {
        ImageAssembly assembly(limits);
        ASSERT_TRUE(assembly.add(piece(1, 8, 8, 0, 16), t0));
        // The deadline is t0 + 5 s, so at 4 s the image is still held.
        EXPECT_FALSE(assembly.expire(t0 + std::chrono::seconds(4)));
        EXPECT_TRUE(assembly.busy());
        // Exactly at the deadline counts as late.
        auto late = assembly.expire(t0 + std::chrono::seconds(5));
        ASSERT_TRUE(late);
        EXPECT_EQ(late->kind(), Kind::TooSlow);
        EXPECT_EQ(late->message(), "image of 8×8 dropped: it did not arrive in time");
        EXPECT_FALSE(assembly.busy());
        // Its remaining pieces are dropped quietly.
        auto rest = assembly.add(piece(1, 8, 8, 16, 16), t0 + std::chrono::seconds(6));
        ASSERT_TRUE(rest);
        EXPECT_FALSE(*rest);
    }
    {
        // The late piece itself reports it when nothing called expire before.
        ImageAssembly assembly(limits);
        ASSERT_TRUE(assembly.add(piece(1, 8, 8, 0, 16), t0));
        // `add` calls `expire` itself; this piece's offset is 16, not 0, so it carries the TooSlow
        // report.
        auto late = assembly.add(piece(1, 8, 8, 16, 16), t0 + std::chrono::seconds(9));
        ASSERT_FALSE(late);
        EXPECT_EQ(late.error().kind(), Kind::TooSlow);
        EXPECT_FALSE(assembly.busy());
    }
}

TEST(ImageParts, AbandonForgetsTheImageUnderWay) {
    ImageAssembly assembly;
    ASSERT_TRUE(assembly.add(piece(1, 8, 8, 0, 16), Clock::now()));
    assembly.abandon();
    EXPECT_FALSE(assembly.busy());
    // `abandon` does not record the id, so a later piece is OutOfOrder instead of being dropped
    // quietly.
    auto rest = assembly.add(piece(1, 8, 8, 16, 16), Clock::now());
    ASSERT_FALSE(rest);
    EXPECT_EQ(rest.error().kind(), Kind::OutOfOrder);
}

}  // namespace
}  // namespace core::message
