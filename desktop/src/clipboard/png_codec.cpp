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

}  // namespace

tl::expected<RgbaImage, ClipboardError> decode_png(ByteView data) {
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    ImageGuard guard{&image};
    if (!png_image_begin_read_from_memory(&image, data.data(), data.size()))
        return tl::unexpected(detail::conversion_failure(std::string("png: ") + image.message));
    image.format = PNG_FORMAT_RGBA;
    // The header is all that has been read; the pixels are allocated only once the
    // size is known to fit.
    if (!detail::fits_decode_limit(image.width, image.height))
        return tl::unexpected(detail::conversion_failure("png: picture too large"));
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
