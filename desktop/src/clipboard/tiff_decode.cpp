// TIFF into straight 8-bit RGBA. Grey, grey + alpha, RGB and RGBA at 8, 16 or 32 bits
// (integer) or 32/64-bit floating point, in strips or tiles, interleaved or planar,
// are converted here sample by sample; every other layout libtiff understands
// (palette, bilevel, YCbCr, CMYK, ...) goes through libtiff's own RGBA conversion,
// which premultiplies and is therefore undone afterwards.
//
// libtiff is opened over the caller's bytes (read-only mapping, no copy) with its
// per-handle error and warning handlers set, so nothing is printed; its own
// allocations are capped at the decode limit.
#include <tiffio.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

#include "clipboard/image_codec.hpp"
#include "wire/large_buffer.hpp"

namespace desktop::clipboard {
namespace {

// State behind the libtiff client handle: the caller's bytes, the read cursor the callbacks move,
// and the first error message, which fail() appends to its reason.
struct Source {
    ByteView data;
    toff_t pos = 0;
    std::string first_error;
};

// Copies what lies between the cursor and the end, at most `size`, and advances the cursor by that
// much; at or past the end it reads 0 bytes.
tmsize_t read_proc(thandle_t h, void* buf, tmsize_t size) {
    auto* s = static_cast<Source*>(h);
    if (size <= 0 || s->pos >= s->data.size()) return 0;
    const auto n = std::min<std::uint64_t>(static_cast<std::uint64_t>(size), s->data.size() - s->pos);
    std::memcpy(buf, s->data.data() + s->pos, n);
    s->pos += n;
    return static_cast<tmsize_t>(n);
}
tmsize_t write_proc(thandle_t, void*, tmsize_t) { return -1; }
// Counts from 0, the cursor or the data's size; an unknown whence, or a sum that would pass 2^64 -
// 1, returns -1 with the cursor unchanged. A cursor past the end just reads 0.
toff_t seek_proc(thandle_t h, toff_t off, int whence) {
    auto* s = static_cast<Source*>(h);
    std::uint64_t base = 0;
    if (whence == SEEK_CUR) base = s->pos;
    else if (whence == SEEK_END) base = s->data.size();
    else if (whence != SEEK_SET) return static_cast<toff_t>(-1);
    if (off > std::numeric_limits<std::uint64_t>::max() - base) return static_cast<toff_t>(-1);
    s->pos = base + off;
    return s->pos;
}
int close_proc(thandle_t) { return 0; }
toff_t size_proc(thandle_t h) { return static_cast<Source*>(h)->data.size(); }
int map_proc(thandle_t h, void** base, toff_t* size) {
    auto* s = static_cast<Source*>(h);
    // libtiff only reads through the mapping of a handle opened for reading.
    *base = const_cast<std::uint8_t*>(s->data.data());
    *size = s->data.size();
    return 1;
}
void unmap_proc(thandle_t, void*, toff_t) {}

// Keeps only the first error, cut to 255 characters and prefixed with its module or 'tiff'; later
// errors are dropped.
int keep_first_error(TIFF*, void* user, const char* module, const char* fmt, va_list ap) {
    auto* s = static_cast<Source*>(user);
    if (s != nullptr && s->first_error.empty()) {
        char buf[256];
        std::vsnprintf(buf, sizeof buf, fmt, ap);
        s->first_error = std::string(module ? module : "tiff") + ": " + buf;
    }
    return 1;  // handled: the process-wide handler is not called
}
int ignore_warning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

struct TiffClose {
    void operator()(TIFF* t) const noexcept { TIFFClose(t); }
};
using TiffPtr = std::unique_ptr<TIFF, TiffClose>;
struct OptionsFree {
    void operator()(TIFFOpenOptions* o) const noexcept { TIFFOpenOptionsFree(o); }
};

// call_once makes the global change happen once, however many threads decode at the same time.
void silence_global_handlers() {
    // Messages raised where no handle is known yet would otherwise reach stderr.
    static std::once_flag once;
    std::call_once(once, [] {
        TIFFSetErrorHandler(nullptr);
        TIFFSetWarningHandler(nullptr);
    });
}

// Every failure here ends in this: `what`, plus libtiff's first caught error in parentheses, e.g.
// "not a TIFF (tiff: ...)".
tl::unexpected<ClipboardError> fail(const Source& s, const char* what) {
    std::string reason = what;
    if (!s.first_error.empty()) reason += " (" + s.first_error + ")";
    return tl::unexpected(detail::conversion_failure(std::move(reason)));
}

// One sample as 8 bits; `i` counts samples, not bytes.
using SampleFn = std::uint8_t (*)(const std::uint8_t* p, std::size_t i);

std::uint8_t sample_u8(const std::uint8_t* p, std::size_t i) { return p[i]; }
std::uint8_t sample_u16(const std::uint8_t* p, std::size_t i) {
    std::uint16_t v;
    std::memcpy(&v, p + 2 * i, 2);
    // Scales 0..65535 to 0..255, rounding to nearest: 65535 gives 255, 32896 gives (32896·255 +
    // 32767) / 65535 = 128, and 128 gives 0.
    return static_cast<std::uint8_t>((v * 255u + 32767u) / 65535u);
}
std::uint8_t sample_u32(const std::uint8_t* p, std::size_t i) {
    std::uint32_t v;
    std::memcpy(&v, p + 4 * i, 4);
    // The product is taken in 64 bits, since 0xffffffff · 255 does not fit in 32; rounding is as
    // for 16 bits.
    return static_cast<std::uint8_t>((static_cast<std::uint64_t>(v) * 255u + 0x7fffffffu) / 0xffffffffu);
}
template <class F>
std::uint8_t from_float(F f) {
    // NaN compares false, so it falls to 0 with negatives and zero; 1 and above clamp to 255, and
    // 0.5 becomes lround(127.5) = 128.
    if (!(f > 0)) return 0;  // also NaN
    if (f >= 1) return 255;
    return static_cast<std::uint8_t>(std::lround(f * 255));
}
std::uint8_t sample_f32(const std::uint8_t* p, std::size_t i) {
    float f;
    std::memcpy(&f, p + 4 * i, 4);
    return from_float(f);
}
std::uint8_t sample_f64(const std::uint8_t* p, std::size_t i) {
    double f;
    std::memcpy(&f, p + 8 * i, 8);
    return from_float(f);
}

// Only 8/16/32-bit unsigned and 32/64-bit float samples get a converter; anything else, signed
// integers included, yields null, which sends the picture to decode_generic.
SampleFn pick_sample(std::uint16_t bits, std::uint16_t format) {
    if (format == SAMPLEFORMAT_UINT) {
        switch (bits) {
            case 8: return sample_u8;
            case 16: return sample_u16;
            case 32: return sample_u32;
            default: return nullptr;
        }
    }
    if (format == SAMPLEFORMAT_IEEEFP) {
        if (bits == 32) return sample_f32;
        if (bits == 64) return sample_f64;
    }
    return nullptr;
}

// How the samples of one pixel map onto R, G, B, A.
struct Layout {
    std::uint16_t spp = 0;         // samples per pixel in the file
    std::uint16_t colour = 0;      // 1 (grey) or 3 (RGB)
    int alpha = -1;                // sample index of alpha, or -1
    bool associated = false;       // alpha premultiplied in the file
    bool invert = false;           // min-is-white grey
    bool planar = false;           // one plane per sample
    SampleFn sample = nullptr;
    // Bits per sample; with spp it gives a pixel's size in the file's rows and tiles.
    std::uint16_t bits = 0;
};

// Where one sample of the file goes in the RGBA pixel.
enum Target : std::int8_t { Skip = -1, Red = 0, Green = 1, Blue = 2, Alpha = 3, Grey = 4, GreyInverted = 5 };

// The converter is a template argument, so the inner loop calls it directly. Sample k of pixel px
// is at index px·stride + k in `src`; target[k] says where it goes.
template <SampleFn Sample>
void place_samples(const std::int8_t* target, const std::uint8_t* src, std::size_t n, std::size_t stride, int count,
                   std::uint8_t* out) {
    for (std::size_t px = 0; px < n; ++px) {
        std::uint8_t* o = out + 4 * px;
        for (int k = 0; k < count; ++k) {
            const std::int8_t t = target[k];
            if (t == Skip) continue;
            const std::uint8_t v = Sample(src, px * stride + static_cast<std::size_t>(k));
            // Grey fills all three colour channels; for min-is-white a stored 200 becomes 55 in R,
            // G and B.
            if (t == Grey) o[0] = o[1] = o[2] = v;
            else if (t == GreyInverted) o[0] = o[1] = o[2] = static_cast<std::uint8_t>(255 - v);
            else o[t] = v;
        }
    }
}

// Writes samples [first, first + count) of `n` pixels starting at output pixel `out`.
// `src` holds `stride` samples per pixel.
void place(const Layout& l, const std::uint8_t* src, std::size_t n, std::size_t stride, int first, int count,
           std::uint8_t* out) {
    // The common 8-bit interleaved pictures are plain copies.
    if (l.sample == sample_u8 && !l.planar && l.colour == 3 && (l.spp == 3 || (l.spp == 4 && l.alpha == 3))) {
        // With alpha as fourth sample the file's order already is R, G, B, A; with three samples
        // alpha keeps the 255 the caller wrote.
        if (l.spp == 4) {
            std::memcpy(out, src, 4 * n);
        } else {
            for (std::size_t px = 0; px < n; ++px) {
                out[4 * px] = src[3 * px];
                out[4 * px + 1] = src[3 * px + 1];
                out[4 * px + 2] = src[3 * px + 2];
            }
        }
        return;
    }
    // own_layout caps spp at 64, and `count` never exceeds spp, so this always fits.
    std::int8_t target[64];
    // Colour samples map to Grey (or GreyInverted) or channel s, the alpha sample to Alpha, others
    // are skipped. E.g. planar RGBA, plane 3: first = 3, count = 1, target[0] = Alpha.
    for (int k = 0; k < count; ++k) {
        const int s = first + k;
        if (s < l.colour) target[k] = l.colour == 1 ? static_cast<std::int8_t>(l.invert ? GreyInverted : Grey) : static_cast<std::int8_t>(s);
        else target[k] = s == l.alpha ? Alpha : Skip;
    }
    if (l.sample == sample_u8) place_samples<sample_u8>(target, src, n, stride, count, out);
    else if (l.sample == sample_u16) place_samples<sample_u16>(target, src, n, stride, count, out);
    else if (l.sample == sample_u32) place_samples<sample_u32>(target, src, n, stride, count, out);
    else if (l.sample == sample_f32) place_samples<sample_f32>(target, src, n, stride, count, out);
    else place_samples<sample_f64>(target, src, n, stride, count, out);
}

// Gives a Layout only for grey or RGB with a supported sample type, 1 to 64 samples and at least
// one per colour channel; otherwise nullopt means decode_generic is used.
std::optional<Layout> own_layout(TIFF* tif) {
    std::uint16_t photometric = 0, spp = 1, bits = 1, format = SAMPLEFORMAT_UINT, planar = PLANARCONFIG_CONTIG;
    if (!TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric)) return std::nullopt;
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &spp);
    TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &format);
    TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
    Layout l;
    l.spp = spp;
    l.bits = bits;
    l.planar = planar == PLANARCONFIG_SEPARATE;
    l.sample = pick_sample(bits, format);
    if (l.sample == nullptr || spp == 0 || spp > 64) return std::nullopt;
    if (photometric == PHOTOMETRIC_MINISBLACK || photometric == PHOTOMETRIC_MINISWHITE) {
        l.colour = 1;
        l.invert = photometric == PHOTOMETRIC_MINISWHITE;
    } else if (photometric == PHOTOMETRIC_RGB) {
        l.colour = 3;
    } else {
        return std::nullopt;
    }
    if (spp < l.colour) return std::nullopt;
    std::uint16_t extra_count = 0;
    std::uint16_t* extra = nullptr;
    // Only the first extra sample counts, and only if samples go beyond colour; alpha is then
    // always the sample right after the colour ones.
    if (TIFFGetField(tif, TIFFTAG_EXTRASAMPLES, &extra_count, &extra) && extra_count >= 1 && spp > l.colour) {
        switch (extra[0]) {
            case EXTRASAMPLE_ASSOCALPHA: l.alpha = l.colour; l.associated = true; break;
            case EXTRASAMPLE_UNASSALPHA: l.alpha = l.colour; break;
            default:
                // An unnamed fourth sample of an RGB picture is taken as (premultiplied)
                // alpha, as libtiff's own conversion does.
                if (spp > 3) {
                    l.alpha = l.colour;
                    l.associated = true;
                }
                break;
        }
    }
    return l;
}

// Reads interleaved strips, planar strips or tiles, converting each through place() into RGBA
// whose alpha starts at 255, so pictures without alpha come out opaque.
tl::expected<RgbaImage, ClipboardError> decode_own(TIFF* tif, Source& src, const Layout& l, std::uint32_t w,
                                                   std::uint32_t h, std::size_t limit) {
    const bool tiled = TIFFIsTiled(tif) != 0;
    // Strips are read one scanline at a time; this size and the picture size are checked against
    // `limit` before the buffer is allocated.
    const std::uint64_t chunk = tiled ? TIFFTileSize64(tif) : TIFFScanlineSize64(tif);
    if (chunk == 0) return fail(src, "bad strip or tile size");
    if (!detail::fits_decode_limit(w, h, chunk, limit)) return fail(src, "picture too large");
    // The file's row or tile must hold the samples the layout promises.
    const std::uint64_t per_pixel_bytes = (l.planar ? 1u : l.spp) * (l.bits / 8u);

    RgbaImage img;
    img.width = w;
    img.height = h;
    const std::size_t row_bytes = std::size_t{w} * 4;
    auto opaque = [](std::uint8_t* p, std::size_t n) {
        for (std::size_t i = 3; i < n; i += 4) p[i] = 255;
    };
    Bytes buf(static_cast<std::size_t>(chunk));

    // Planar pictures are read once per sample, each pass writing one channel (first = plane
    // index); interleaved ones take one pass with all spp samples.
    const int planes = l.planar ? l.spp : 1;
    const int per_plane = l.planar ? 1 : l.spp;
    const std::size_t stride = static_cast<std::size_t>(per_plane);
    if (!tiled && !l.planar) {
        if (per_pixel_bytes * w > chunk) return fail(src, "scanline shorter than its width");
        // Rows are appended as they are read, so a file that claims more rows than
        // it holds costs only what it holds.
        core::wire::reserve_large(img.pixels, row_bytes * h + RGBA_HEAD_ROOM);
        for (std::uint32_t y = 0; y < h; ++y) {
            if (TIFFReadScanline(tif, buf.data(), y, 0) < 0) return fail(src, "unreadable scanline");
            // The row pointer is taken after the resize, so it stays valid even if the vector
            // moved.
            img.pixels.resize(img.pixels.size() + row_bytes);
            std::uint8_t* row = img.pixels.data() + std::size_t{y} * row_bytes;
            opaque(row, row_bytes);
            place(l, buf.data(), w, stride, 0, per_plane, row);
        }
    } else if (!tiled) {
        if (per_pixel_bytes * w > chunk) return fail(src, "scanline shorter than its width");
        core::wire::reserve_large(img.pixels, row_bytes * h + RGBA_HEAD_ROOM);
        // Every planar pass touches every row, so the whole picture must exist, already opaque,
        // before the first plane is read.
        img.pixels.assign(row_bytes * h, 0);
        opaque(img.pixels.data(), img.pixels.size());
        for (int p = 0; p < planes; ++p) {
            for (std::uint32_t y = 0; y < h; ++y) {
                if (TIFFReadScanline(tif, buf.data(), y, static_cast<std::uint16_t>(p)) < 0)
                    return fail(src, "unreadable scanline");
                place(l, buf.data(), w, stride, p, per_plane, img.pixels.data() + std::size_t{y} * row_bytes);
            }
        }
    } else {
        std::uint32_t tw = 0, th = 0;
        TIFFGetField(tif, TIFFTAG_TILEWIDTH, &tw);
        TIFFGetField(tif, TIFFTAG_TILELENGTH, &th);
        // A tile must hold tw · th pixels of the file's layout, or rows taken from buf would run
        // past its end.
        if (tw == 0 || th == 0 || per_pixel_bytes * tw * th > chunk) return fail(src, "bad tile size");
        core::wire::reserve_large(img.pixels, row_bytes * h + RGBA_HEAD_ROOM);
        img.pixels.assign(row_bytes * h, 0);
        opaque(img.pixels.data(), img.pixels.size());
        for (int p = 0; p < planes; ++p) {
            for (std::uint32_t ty = 0; ty < h; ty += th) {
                for (std::uint32_t tx = 0; tx < w; tx += tw) {
                    if (TIFFReadTile(tif, buf.data(), tx, ty, 0, static_cast<std::uint16_t>(p)) < 0)
                        return fail(src, "unreadable tile");
                    // Edge tiles are clipped: with w = 100 and tw = 64, the tile at tx = 64 writes
                    // 36 columns; rows stay tw pixels apart in buf.
                    const std::uint32_t cols = std::min(tw, w - tx);
                    const std::uint32_t rows = std::min(th, h - ty);
                    for (std::uint32_t r = 0; r < rows; ++r) {
                        const std::uint8_t* row = buf.data() + std::size_t{r} * tw * per_pixel_bytes;
                        place(l, row, cols, stride, p, per_plane,
                              img.pixels.data() + (std::size_t{ty + r} * w + tx) * 4);
                    }
                }
            }
        }
    }
    // Done after all planes, as in planar files alpha may arrive last.
    if (l.associated) detail::unpremultiply(img.pixels);
    return img;
}

// libtiff's conversion, for layouts own_layout refused or orientations decode_own does not handle;
// the reason on failure comes from the first caught error, not emsg.
tl::expected<RgbaImage, ClipboardError> decode_generic(TIFF* tif, Source& src, std::uint32_t w, std::uint32_t h,
                                                       std::size_t limit) {
    char emsg[1024] = {};
    if (!TIFFRGBAImageOK(tif, emsg)) return fail(src, "unsupported TIFF layout");
    const std::uint64_t chunk = TIFFIsTiled(tif) ? TIFFTileSize64(tif) : TIFFStripSize64(tif);
    if (!detail::fits_decode_limit(w, h, chunk, limit)) return fail(src, "picture too large");
    TIFFRGBAImage rgba{};
    if (!TIFFRGBAImageBegin(&rgba, tif, 0, emsg)) return fail(src, "unsupported TIFF layout");
    struct End {
        TIFFRGBAImage* r;
        ~End() { TIFFRGBAImageEnd(r); }
    } end{&rgba};
    // Rows come out top row first whatever the file's orientation tag says.
    rgba.req_orientation = ORIENTATION_TOPLEFT;
    RgbaImage img;
    img.width = w;
    img.height = h;
    core::wire::reserve_large(img.pixels, std::size_t{w} * h * 4 + RGBA_HEAD_ROOM);
    img.pixels.assign(std::size_t{w} * h * 4, 0);
    // libtiff packs each pixel as A<<24 | B<<16 | G<<8 | R; in little-endian memory that
    // is already R, G, B, A. The buffer comes from operator new, aligned for uint32_t.
    auto* raster = reinterpret_cast<std::uint32_t*>(img.pixels.data());
    if (!TIFFRGBAImageGet(&rgba, raster, w, h)) return fail(src, "unreadable image data");
    // Big-endian hosts unpack each word into R, G, B, A in place; word i is read before its own
    // four bytes are written.
    if constexpr (std::endian::native != std::endian::little) {
        for (std::size_t i = 0; i < std::size_t{w} * h; ++i) {
            const std::uint32_t v = raster[i];
            std::uint8_t* o = img.pixels.data() + 4 * i;
            o[0] = static_cast<std::uint8_t>(TIFFGetR(v));
            o[1] = static_cast<std::uint8_t>(TIFFGetG(v));
            o[2] = static_cast<std::uint8_t>(TIFFGetB(v));
            o[3] = static_cast<std::uint8_t>(TIFFGetA(v));
        }
    }
    // When libtiff found alpha its output is premultiplied, so it is converted back here.
    if (rgba.alpha != 0) detail::unpremultiply(img.pixels);
    return img;
}

}  // namespace

// Opens the bytes through the callbacks above, checks the size, then decodes itself when
// own_layout accepts, orientation is top-left and compression is not old-style JPEG; otherwise
// libtiff converts.
tl::expected<RgbaImage, ClipboardError> decode_tiff(ByteView data, std::size_t limit) {
    silence_global_handlers();
    // Declared before `tif`, so it outlives the handle whose callbacks and error handler point at
    // it.
    Source src{data, 0, {}};
    std::unique_ptr<TIFFOpenOptions, OptionsFree> opts(TIFFOpenOptionsAlloc());
    if (!opts) return fail(src, "out of memory");
    // Caps each single allocation libtiff makes at `limit`.
    TIFFOpenOptionsSetMaxSingleMemAlloc(opts.get(), static_cast<tmsize_t>(limit));
    TIFFOpenOptionsSetErrorHandlerExtR(opts.get(), keep_first_error, &src);
    TIFFOpenOptionsSetWarningHandlerExtR(opts.get(), ignore_warning, nullptr);
    TiffPtr tif(TIFFClientOpenExt("clipboard", "rm", &src, read_proc, write_proc, seek_proc, close_proc,
                                  size_proc, map_proc, unmap_proc, opts.get()));
    if (!tif) return fail(src, "not a TIFF");
    std::uint32_t w = 0, h = 0;
    if (!TIFFGetField(tif.get(), TIFFTAG_IMAGEWIDTH, &w) || !TIFFGetField(tif.get(), TIFFTAG_IMAGELENGTH, &h))
        return fail(src, "no picture size");
    // Checked with no chunk yet, so an oversized picture is rejected before its layout is read.
    if (!detail::fits_decode_limit(w, h, 0, limit)) return fail(src, "picture too large");

    std::uint16_t orientation = ORIENTATION_TOPLEFT;
    TIFFGetFieldDefaulted(tif.get(), TIFFTAG_ORIENTATION, &orientation);
    std::uint16_t compression = COMPRESSION_NONE;
    TIFFGetFieldDefaulted(tif.get(), TIFFTAG_COMPRESSION, &compression);
    const auto layout = own_layout(tif.get());
    if (layout && orientation == ORIENTATION_TOPLEFT && compression != COMPRESSION_OJPEG)
        return decode_own(tif.get(), src, *layout, w, h, limit);
    return decode_generic(tif.get(), src, w, h, limit);
}

}  // namespace desktop::clipboard
