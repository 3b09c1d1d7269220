// Decoders for the image containers other programs put on the clipboard, and the
// PNG encoder for images this program puts there. Pure functions, any thread.
//
// Every decoder refuses, before allocating the pixels, a picture whose working memory
// would pass DECODE_MEMORY_LIMIT, and caps the library's own allocations at the same
// limit. Failures are ConversionFailure with the reason in detail().
#pragma once

#include <cstddef>

#include "clipboard/clipboard.hpp"

namespace desktop::clipboard {

inline constexpr std::size_t DECODE_MEMORY_LIMIT = std::size_t{512} << 20;
// Every decoder reserves this many bytes beyond the pixels, so the 8-byte size header
// of the clip they become fits in front of them in the same buffer.
inline constexpr std::size_t RGBA_HEAD_ROOM = 8;
// The PNG library's default limit on a picture's width and height.
inline constexpr std::uint32_t PNG_MAX_SIDE = 1000000;

// `limit` is the working-memory cap; the program always uses DECODE_MEMORY_LIMIT
// (the fuzz targets use a smaller one to stay fast).
tl::expected<RgbaImage, ClipboardError> decode_tiff(ByteView data, std::size_t limit = DECODE_MEMORY_LIMIT);
tl::expected<RgbaImage, ClipboardError> decode_png(ByteView data, std::size_t limit = DECODE_MEMORY_LIMIT);
tl::expected<RgbaImage, ClipboardError> decode_jpeg(ByteView data, std::size_t limit = DECODE_MEMORY_LIMIT);
tl::expected<RgbaImage, ClipboardError> decode_image(const EncodedImage& image);

// `pixels` must hold width * height * 4 bytes. Fails (Unknown) when the library
// refuses the picture, for example past its dimension limits (PNG_MAX_SIDE).
tl::expected<Bytes, ClipboardError> encode_png(std::uint32_t width, std::uint32_t height, ByteView pixels);

namespace detail {
// True when a width x height RGBA picture plus `extra` bytes of working memory stays
// within `limit` (no overflow on any input).
bool fits_decode_limit(std::uint64_t width, std::uint64_t height, std::uint64_t extra = 0,
                       std::uint64_t limit = DECODE_MEMORY_LIMIT) noexcept;
// Turns premultiplied RGBA into straight alpha in place.
void unpremultiply(Bytes& rgba) noexcept;
ClipboardError conversion_failure(std::string reason);
}  // namespace detail

}  // namespace desktop::clipboard
