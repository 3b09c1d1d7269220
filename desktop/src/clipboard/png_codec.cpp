// PNG through libpng's simplified interface, which handles every colour type and bit
// depth, reports problems in the image's message buffer instead of printing them,
// and gives straight (not premultiplied) alpha for 8-bit sRGB output.
#include <png.h>

#include <cstring>

#include "clipboard/image_codec.hpp"

namespace desktop::clipboard {
namespace {

struct ImageGuard {
    png_image* image;
    ~ImageGuard() { png_image_free(image); }
};

std::uint32_t be32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

// Deflate cannot expand data by more than about 1032 times, so a file whose image
// data is far too short for the size its header claims is cut short or hostile; it
// is refused before the pixels are allocated.
bool image_data_can_fill(ByteView data) {
    if (data.size() < 33) return false;
    const std::uint64_t w = be32(data.data() + 16), h = be32(data.data() + 20);
    const unsigned depth = data[24], colour = data[25];
    const unsigned channels = colour == 2 ? 3 : colour == 4 ? 2 : colour == 6 ? 4 : 1;
    const std::uint64_t raw = h * ((w * channels * depth + 7) / 8);
    std::uint64_t idat = 0;
    for (std::size_t at = 8; at + 8 <= data.size();) {
        const std::uint64_t len = be32(data.data() + at);
        if (std::memcmp(data.data() + at + 4, "IDAT", 4) == 0) idat += len;
        at += 12 + static_cast<std::size_t>(len);
        if (len > data.size()) break;
    }
    return idat * 1100 + 4096 >= raw;
}

}  // namespace

tl::expected<RgbaImage, ClipboardError> decode_png(ByteView data, std::size_t limit) {
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    ImageGuard guard{&image};
    if (!png_image_begin_read_from_memory(&image, data.data(), data.size()))
        return tl::unexpected(detail::conversion_failure(std::string("png: ") + image.message));
    image.format = PNG_FORMAT_RGBA;
    // The header is all that has been read; the pixels are allocated only once the
    // size is known to fit.
    if (!detail::fits_decode_limit(image.width, image.height, 0, limit))
        return tl::unexpected(detail::conversion_failure("png: picture too large"));
    if (!image_data_can_fill(data))
        return tl::unexpected(detail::conversion_failure("png: image data too short for the picture size"));
    RgbaImage img;
    img.width = image.width;
    img.height = image.height;
    img.pixels.resize(PNG_IMAGE_SIZE(image));
    if (img.pixels.size() != std::size_t{img.width} * img.height * 4)
        return tl::unexpected(detail::conversion_failure("png: unexpected row size"));
    if (!png_image_finish_read(&image, nullptr, img.pixels.data(), 0, nullptr))
        return tl::unexpected(detail::conversion_failure(std::string("png: ") + image.message));
    return img;
}

tl::expected<Bytes, ClipboardError> encode_png(std::uint32_t width, std::uint32_t height, ByteView pixels) {
    if (width == 0 || height == 0 || pixels.size() / 4 / width != height || pixels.size() % (std::size_t{4} * width))
        return tl::unexpected(ClipboardError(ClipboardErrorKind::MalformedRgba));
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    image.width = width;
    image.height = height;
    image.format = PNG_FORMAT_RGBA;
    // Speed over size: the image is written once per copy and read on the same machine.
    image.flags = PNG_IMAGE_FLAG_FAST;
    ImageGuard guard{&image};
    // An upper bound on the encoded size, so the picture is compressed only once.
    const std::size_t bound = PNG_IMAGE_PNG_SIZE_MAX(image);
    Bytes out(bound);
    png_alloc_size_t size = out.size();
    if (!png_image_write_to_memory(&image, out.data(), &size, 0, pixels.data(), 0, nullptr))
        return tl::unexpected(ClipboardError(ClipboardErrorKind::Unknown,
                                             std::string("could not encode the image as PNG: ") + image.message));
    out.resize(size);
    out.shrink_to_fit();
    return out;
}

}  // namespace desktop::clipboard
