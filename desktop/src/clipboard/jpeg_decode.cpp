// JPEG through libjpeg-turbo. libjpeg reports fatal errors by calling error_exit,
// which must not return; ours long-jumps back into decode_into, a plain function that
// creates no C++ objects after its setjmp, so nothing is skipped by the jump.
#include <csetjmp>
#include <cstdio>
// jpeglib.h needs FILE and size_t declared before it.
#include <jpeglib.h>
// After jpeglib.h: the message codes.
#include <jerror.h>

#include <algorithm>
#include <cstring>

#include "clipboard/image_codec.hpp"
#include "wire/large_buffer.hpp"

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
// Nothing is printed. Warnings that mean the picture's data is cut short or
// garbled end the decode like an error, so a truncated picture is refused instead of
// coming out grey, and a tiny file that claims a huge size stops at once.
void on_output(j_common_ptr) {}
void on_emit(j_common_ptr cinfo, int level) {
    if (level >= 0) return;
    switch (cinfo->err->msg_code) {
        case JWRN_JPEG_EOF:
        case JWRN_HUFF_BAD_CODE:
        case JWRN_HIT_MARKER:
        case JWRN_MUST_RESYNC:
        case JWRN_NOT_SEQUENTIAL:
            on_error(cinfo);
            break;
        default: break;
    }
}

enum class Step { Ok, Failed, TooLarge };

// Everything that must survive the jump lives in the caller's frame.
struct Job {
    ByteView data;
    std::size_t limit;
    jpeg_decompress_struct cinfo;
    ErrorManager err;
    RgbaImage* out;
    Bytes* row;  // one decoded row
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
    cinfo.mem->max_memory_to_use = static_cast<long>(job.limit);
    jpeg_mem_src(&cinfo, job.data.data(), static_cast<unsigned long>(job.data.size()));
    jpeg_read_header(&cinfo, TRUE);
    const bool cmyk = cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK;
    cinfo.out_color_space = cmyk ? JCS_CMYK : JCS_EXT_RGBA;
    jpeg_calc_output_dimensions(&cinfo);
    const std::uint64_t ours = std::uint64_t{cinfo.output_width} * cinfo.output_height * 4 +
                               std::uint64_t{cinfo.output_width} * 4;
    if (!detail::fits_decode_limit(cinfo.output_width, cinfo.output_height, std::uint64_t{cinfo.output_width} * 4,
                                   job.limit)) {
        jpeg_destroy_decompress(&cinfo);
        return Step::TooLarge;
    }
    // libjpeg's own buffers (a progressive picture keeps every coefficient, 2 bytes
    // per sample) get what the output leaves of the limit; past it, it fails.
    cinfo.mem->max_memory_to_use = static_cast<long>(std::max<std::uint64_t>(job.limit - ours, 1));
    jpeg_start_decompress(&cinfo);
    RgbaImage& img = *job.out;
    img.width = cinfo.output_width;
    img.height = cinfo.output_height;
    // The vectors belong to the caller; growing them here is ordinary code outside
    // any libjpeg call, and the size was checked above. Rows are appended as they
    // are decoded, so memory is touched only for data that exists.
    core::wire::reserve_large(img.pixels, std::size_t{img.width} * img.height * 4 + RGBA_HEAD_ROOM);
    job.row->resize(std::size_t{img.width} * 4);
    // Adobe's CMYK JPEGs store inverted inks, so each value is already 255 - ink.
    const bool inverted = cinfo.saw_Adobe_marker;
    while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW rows[1] = {job.row->data()};
        if (jpeg_read_scanlines(&cinfo, rows, 1) != 1) break;
        std::uint8_t* s = job.row->data();
        if (cmyk) {
            for (std::size_t x = 0; x < img.width; ++x, s += 4) {
                std::uint8_t ink[4];
                for (int i = 0; i < 4; ++i) ink[i] = inverted ? s[i] : static_cast<std::uint8_t>(255 - s[i]);
                for (int c = 0; c < 3; ++c) s[c] = static_cast<std::uint8_t>((ink[c] * unsigned{ink[3]} + 127) / 255);
                s[3] = 255;
            }
        }
        img.pixels.insert(img.pixels.end(), job.row->begin(), job.row->end());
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

tl::expected<RgbaImage, ClipboardError> decode_jpeg(ByteView data, std::size_t limit) {
    if (data.empty()) return tl::unexpected(detail::conversion_failure("jpeg: no data"));
    RgbaImage img;
    Bytes row;
    Job job{};
    job.data = data;
    job.limit = limit;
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
