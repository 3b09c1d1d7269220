// JPEG through libjpeg-turbo. libjpeg reports fatal errors by calling error_exit,
// which must not return; ours long-jumps back into decode_into, a plain function that
// creates no C++ objects after its setjmp, so nothing is skipped by the jump.
#include <csetjmp>
#include <cstdio>
// jpeglib.h needs FILE and size_t declared before it.
#include <jpeglib.h>

#include <cstring>

#include "clipboard/image_codec.hpp"

namespace desktop::clipboard {
namespace {

struct ErrorManager {
    jpeg_error_mgr base;
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
};

void on_error(j_common_ptr cinfo) {
    auto* err = reinterpret_cast<ErrorManager*>(cinfo->err);
    (*cinfo->err->format_message)(cinfo, err->message);
    std::longjmp(err->jump, 1);
}
// Warnings and traces are neither printed nor kept.
void on_output(j_common_ptr) {}
void on_emit(j_common_ptr, int) {}

enum class Step { Ok, Failed, TooLarge };

// Everything that must survive the jump lives in the caller's frame.
struct Job {
    ByteView data;
    jpeg_decompress_struct cinfo;
    ErrorManager err;
    RgbaImage* out;
    Bytes* row;  // CMYK scratch row
};

Step decode_into(Job& job) {
    jpeg_decompress_struct& cinfo = job.cinfo;
    cinfo.err = jpeg_std_error(&job.err.base);
    job.err.base.error_exit = on_error;
    job.err.base.output_message = on_output;
    job.err.base.emit_message = on_emit;
    job.err.message[0] = '\0';
    if (setjmp(job.err.jump)) {
        jpeg_destroy_decompress(&cinfo);
        return Step::Failed;
    }
    jpeg_create_decompress(&cinfo);
    cinfo.mem->max_memory_to_use = static_cast<long>(kDecodeMemoryLimit);
    jpeg_mem_src(&cinfo, job.data.data(), static_cast<unsigned long>(job.data.size()));
    jpeg_read_header(&cinfo, TRUE);
    const bool cmyk = cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK;
    cinfo.out_color_space = cmyk ? JCS_CMYK : JCS_EXT_RGBA;
    jpeg_calc_output_dimensions(&cinfo);
    if (!detail::fits_decode_limit(cinfo.output_width, cinfo.output_height,
                                   std::uint64_t{cinfo.output_width} * 4 * 2)) {
        jpeg_destroy_decompress(&cinfo);
        return Step::TooLarge;
    }
    jpeg_start_decompress(&cinfo);
    RgbaImage& img = *job.out;
    img.width = cinfo.output_width;
    img.height = cinfo.output_height;
    // The vectors belong to the caller; resizing them here is ordinary code outside
    // any libjpeg call, and the allocation size was checked above.
    img.pixels.resize(std::size_t{img.width} * img.height * 4);
    job.row->resize(std::size_t{img.width} * 4);
    while (cinfo.output_scanline < cinfo.output_height) {
        std::uint8_t* dest = img.pixels.data() + std::size_t{cinfo.output_scanline} * img.width * 4;
        JSAMPROW rows[1] = {cmyk ? job.row->data() : dest};
        if (jpeg_read_scanlines(&cinfo, rows, 1) != 1) break;
        if (cmyk) {
            // Adobe's CMYK JPEGs store inverted inks, so each value is already 255 - ink.
            const bool inverted = cinfo.saw_Adobe_marker;
            for (std::size_t x = 0; x < img.width; ++x) {
                const std::uint8_t* s = job.row->data() + 4 * x;
                auto ink = [&](int i) { return inverted ? s[i] : static_cast<std::uint8_t>(255 - s[i]); };
                const unsigned k = ink(3);
                for (int c = 0; c < 3; ++c) dest[4 * x + c] = static_cast<std::uint8_t>((ink(c) * k + 127) / 255);
                dest[4 * x + 3] = 255;
            }
        }
    }
    if (cinfo.output_scanline < cinfo.output_height) {
        jpeg_destroy_decompress(&cinfo);
        return Step::Failed;
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    return Step::Ok;
}

}  // namespace

tl::expected<RgbaImage, ClipboardError> decode_jpeg(ByteView data) {
    if (data.empty()) return tl::unexpected(detail::conversion_failure("jpeg: no data"));
    RgbaImage img;
    Bytes row;
    Job job{};
    job.data = data;
    job.out = &img;
    job.row = &row;
    switch (decode_into(job)) {
        case Step::Ok: return img;
        case Step::TooLarge: return tl::unexpected(detail::conversion_failure("jpeg: picture too large"));
        case Step::Failed: break;
    }
    return tl::unexpected(detail::conversion_failure(std::string("jpeg: ") + job.err.message));
}

}  // namespace desktop::clipboard
