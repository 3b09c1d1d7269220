// PNG through libpng's simplified interface, which handles every colour type and bit
// depth, reports problems in the image's message buffer instead of printing them,
// and gives straight (not premultiplied) alpha for 8-bit sRGB output.
#include <png.h>

#include <csetjmp>
#include <cstring>
#include <string>

#include "clipboard/image_codec.hpp"
#include "wire/large_buffer.hpp"

namespace desktop::clipboard {
namespace {

static_assert(PNG_MAX_SIDE == PNG_USER_WIDTH_MAX && PNG_MAX_SIDE == PNG_USER_HEIGHT_MAX);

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
    core::wire::reserve_large(img.pixels, PNG_IMAGE_SIZE(image) + RGBA_HEAD_ROOM);
    img.pixels.resize(PNG_IMAGE_SIZE(image));
    if (img.pixels.size() != std::size_t{img.width} * img.height * 4)
        return tl::unexpected(detail::conversion_failure("png: unexpected row size"));
    if (!png_image_finish_read(&image, nullptr, img.pixels.data(), 0, nullptr))
        return tl::unexpected(detail::conversion_failure(std::string("png: ") + image.message));
    return img;
}

namespace {

// What the low-level writer needs between its callbacks: the output, and the text of
// an error before libpng jumps back.
struct WriteState {
    Bytes out;
    std::string error;
    std::jmp_buf jump;
};

[[noreturn]] void write_error(png_structp png, png_const_charp message) {
    auto* st = static_cast<WriteState*>(png_get_error_ptr(png));
    st->error = message ? message : "libpng error";
    std::longjmp(st->jump, 1);
}
void write_warning(png_structp, png_const_charp) {}
void write_bytes(png_structp png, png_bytep data, png_size_t n) {
    auto* st = static_cast<WriteState*>(png_get_io_ptr(png));
    st->out.insert(st->out.end(), data, data + n);
}
void write_flush(png_structp) {}

struct WriteGuard {
    png_structp png = nullptr;
    png_infop info = nullptr;
    ~WriteGuard() { png_destroy_write_struct(&png, info ? &info : nullptr); }
};

}  // namespace

// Written row by row into a buffer that grows with the compressed output: libpng's
// simplified writer wants a buffer as large as the raw picture up front (16 MB for
// a screenshot), which cost more than the compression. Speed over size, as the
// picture is written once per copy and read on the same machine: no filtering and
// a low zlib level. sRGB, as the pixels come from a screen.
tl::expected<Bytes, ClipboardError> encode_png(std::uint32_t width, std::uint32_t height, ByteView pixels) {
    if (width == 0 || height == 0 || pixels.size() / 4 / width != height || pixels.size() % (std::size_t{4} * width))
        return tl::unexpected(ClipboardError(ClipboardErrorKind::MalformedRgba));
    if (width > PNG_UINT_31_MAX || height > PNG_UINT_31_MAX)
        return tl::unexpected(ClipboardError(ClipboardErrorKind::MalformedRgba));
    WriteState st;
    WriteGuard g;
    g.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &st, write_error, write_warning);
    if (g.png == nullptr) return tl::unexpected(ClipboardError(ClipboardErrorKind::Unknown, "could not encode the image as PNG: out of memory"));
    g.info = png_create_info_struct(g.png);
    if (g.info == nullptr) return tl::unexpected(ClipboardError(ClipboardErrorKind::Unknown, "could not encode the image as PNG: out of memory"));
    const std::size_t stride = std::size_t{4} * width;
    // Nothing with a destructor is created between setjmp and the last libpng call.
    if (setjmp(st.jump) != 0)
        return tl::unexpected(
            ClipboardError(ClipboardErrorKind::Unknown, "could not encode the image as PNG: " + st.error));
    png_set_write_fn(g.png, &st, write_bytes, write_flush);
    png_set_IHDR(g.png, g.info, width, height, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_set_sRGB_gAMA_and_cHRM(g.png, g.info, PNG_sRGB_INTENT_PERCEPTUAL);
    png_set_filter(g.png, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE);
    png_set_compression_level(g.png, 3);
    png_write_info(g.png, g.info);
    for (std::uint32_t y = 0; y < height; ++y)
        png_write_row(g.png, const_cast<png_bytep>(pixels.data() + std::size_t{y} * stride));
    png_write_end(g.png, g.info);
    st.out.shrink_to_fit();
    return std::move(st.out);
}

}  // namespace desktop::clipboard
