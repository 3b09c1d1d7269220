/*
 * Sends an encoded clipboard image to the decoder for its declared container, and holds the
 * helpers the decoders share: an overflow-proof memory-limit check, in-place conversion of
 * premultiplied RGBA to straight alpha, and the ConversionFailure constructor.
 */
#include <limits>

#include "clipboard/image_codec.hpp"

namespace desktop::clipboard {

tl::expected<RgbaImage, ClipboardError> decode_image(const EncodedImage& image) {
    switch (image.format) {
        case ImageFormat::Tiff: return decode_tiff(image.data);
        case ImageFormat::Png: return decode_png(image.data);
        case ImageFormat::Jpeg: return decode_jpeg(image.data);
    }
    // Reached only for a format value outside the three handled cases.
    return tl::unexpected(detail::conversion_failure("unknown image format"));
}

namespace detail {

bool fits_decode_limit(std::uint64_t width, std::uint64_t height, std::uint64_t extra,
                       std::uint64_t limit) noexcept {
    if (width == 0 || height == 0) return false;
    // Each factor is checked against the limit first, so no product overflows.
    if (width > limit || height > limit || extra > limit) return false;
    // width and height are each at most limit, so with limit 2^29 the product stays under 2^58;
    // 16384 x 8192 gives 2^27 pixels, exactly limit / 4, and 2^27 * 4 + 0 equals the limit, so it
    // is accepted.
    const std::uint64_t pixels = width * height;
    if (pixels > limit / 4) return false;
    return pixels * 4 + extra <= limit;
}

void unpremultiply(Bytes& rgba) noexcept {
    for (std::size_t i = 0; i + 3 < rgba.size(); i += 4) {
        const unsigned a = rgba[i + 3];
        if (a == 255) continue;
        if (a == 0) {
            rgba[i] = rgba[i + 1] = rgba[i + 2] = 0;
            continue;
        }
        for (std::size_t c = 0; c < 3; ++c) {
            // Adding a / 2 rounds to nearest; colour above alpha, such as 200 at alpha 100, would
            // give 510 and is clamped to 255.
            const unsigned v = (rgba[i + c] * 255u + a / 2) / a;
            rgba[i + c] = static_cast<std::uint8_t>(v > 255 ? 255 : v);
        }
    }
}

ClipboardError conversion_failure(std::string reason) {
    return ClipboardError(ClipboardErrorKind::ConversionFailure, std::move(reason));
}

}  // namespace detail
}  // namespace desktop::clipboard
