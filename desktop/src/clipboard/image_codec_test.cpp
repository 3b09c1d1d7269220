/*
 * Checks the TIFF, PNG and JPEG decoders and the PNG encoder against pictures built inside the
 * test with libtiff, libpng and the test_images helpers. For TIFF, each TiffCase names a sample
 * layout: write_tiff turns the shared PIXELS into that layout through stored_samples and
 * put_sample, and expected_rgba gives the straight RGBA the decoder must return for it. Malformed,
 * truncated and oversized inputs must all come back as ConversionFailure with one fixed message.
 * The memory limit is checked both directly through fits_decode_limit and through the limit
 * argument each decoder takes.
 */
#include "clipboard/image_codec.hpp"

#include <gtest/gtest.h>
#include <jpeglib.h>
#include <png.h>
#include <tiffio.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>

#include "clipboard/test_images.hpp"

namespace desktop::clipboard {
namespace {

// Six pixels, straight RGBA, three wide and two high: opaque, transparent and
// half-transparent ones, so alpha handling shows.
const Bytes PIXELS = {
    255, 0,   0,   255,  0,  255, 0,   255, 0,   0,  255, 255,  //
    200, 100, 50,  128,  10, 20,  30,  0,   255, 255, 255, 64,
};
// WIDTH * HEIGHT must equal PIXELS.size() / 4, six pixels, because stored_samples and
// expected_rgba index PIXELS as y * WIDTH + x.
constexpr std::uint32_t WIDTH = 3, HEIGHT = 2;

// Reads the whole file as raw bytes; a file that cannot be opened gives an empty Bytes.
Bytes read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Creates a uniquely named empty file under /tmp on construction and deletes it on destruction, so
// a written TIFF lives only as long as the enclosing scope; read_file has to run before the
// TempPath goes away.
struct TempPath {
    std::string path;
    TempPath() {
        char name[] = "/tmp/mf-codec-XXXXXX";
        const int fd = ::mkstemp(name);
        ::close(fd);
        path = name;
    }
    ~TempPath() { std::remove(path.c_str()); }
};

// One sample layout to write: how each straight RGBA pixel becomes samples, and what
// the decoder must give back for it.
struct TiffCase {
    const char* name;
    std::uint16_t photometric;
    std::uint16_t spp;
    std::uint16_t bits;
    std::uint16_t format;  // SAMPLEFORMAT_*
    int extra;             // -1: none, else EXTRASAMPLE_*
    // Fields after `extra` have defaults, so the positional initialisers in the case table fill
    // planar, tiled and compression in that order.
    bool planar = false;
    bool tiled = false;
    std::uint16_t compression = COMPRESSION_NONE;
};

// The 8-bit sample values the writer stores for pixel i, in file order.
std::vector<unsigned> stored_samples(const TiffCase& c, std::size_t i) {
    // Premultiplying rounds to nearest: for the pixel (200, 100, 50, 128), pre(200) = (200 * 128 +
    // 127) / 255 = 25727 / 255 = 100.
    const std::uint8_t* p = PIXELS.data() + 4 * i;
    const unsigned a = p[3];
    auto pre = [&](unsigned v) { return (v * a + 127) / 255; };
    std::vector<unsigned> s;
    // Any photometric other than RGB is written as one grey sample taken from the red component;
    // MINISWHITE stores it inverted, so red 255 is stored as 0.
    const bool grey = c.photometric != PHOTOMETRIC_RGB;
    const bool assoc = c.extra == EXTRASAMPLE_ASSOCALPHA;
    if (grey) {
        unsigned g = assoc ? pre(p[0]) : p[0];
        s.push_back(c.photometric == PHOTOMETRIC_MINISWHITE ? 255 - g : g);
    } else {
        for (int k = 0; k < 3; ++k) s.push_back(assoc ? pre(p[k]) : p[k]);
    }
    // Alpha goes last and is never premultiplied, and only when the case declares an extra sample.
    if (c.extra >= 0) s.push_back(a);
    return s;
}

// Without an extra sample the decoder must give alpha 255 whatever PIXELS holds, and grey repeats
// red in all three channels. With associated alpha a pixel of alpha 0 must come back with colour
// 0, so (10, 20, 30, 0) is expected as 0, 0, 0, 0 in the premultiplied cases but as 10, 20, 30, 0
// in the straight ones.
Bytes expected_rgba(const TiffCase& c) {
    Bytes out;
    for (std::size_t i = 0; i < WIDTH * HEIGHT; ++i) {
        const std::uint8_t* p = PIXELS.data() + 4 * i;
        const bool grey = c.photometric != PHOTOMETRIC_RGB;
        const std::uint8_t a = c.extra >= 0 ? p[3] : 255;
        for (int k = 0; k < 3; ++k) out.push_back(a == 0 && c.extra == EXTRASAMPLE_ASSOCALPHA ? 0 : grey ? p[0] : p[k]);
        out.push_back(a);
    }
    return out;
}

// Scales an 8-bit value into the case's sample type and appends the value's in-memory bytes.
// Floats map 0..255 onto 0.0..1.0. Sixteen-bit samples multiply by 257, so 255 becomes 65535 and
// 128 becomes 32896, which a division by 257 returns exactly. Any other bit depth is written as
// one byte.
void put_sample(Bytes& out, const TiffCase& c, unsigned v8) {
    if (c.format == SAMPLEFORMAT_IEEEFP && c.bits == 32) {
        const float f = static_cast<float>(v8) / 255.0f;
        const auto* b = reinterpret_cast<const std::uint8_t*>(&f);
        out.insert(out.end(), b, b + 4);
    } else if (c.format == SAMPLEFORMAT_IEEEFP && c.bits == 64) {
        const double f = v8 / 255.0;
        const auto* b = reinterpret_cast<const std::uint8_t*>(&f);
        out.insert(out.end(), b, b + 8);
    } else if (c.bits == 16) {
        const std::uint16_t v = static_cast<std::uint16_t>(v8 * 257);
        const auto* b = reinterpret_cast<const std::uint8_t*>(&v);
        out.insert(out.end(), b, b + 2);
    } else {
        out.push_back(static_cast<std::uint8_t>(v8));
    }
}

// Strips hold one row each. Tiles are 16 x 16, larger than the 3 x 2 picture, so every pixel
// outside the picture is padded with zero samples.
Bytes write_tiff(const TiffCase& c) {
    TempPath tmp;
    TIFF* t = TIFFOpen(tmp.path.c_str(), "w");
    EXPECT_NE(t, nullptr);
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, WIDTH);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, HEIGHT);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, c.spp);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, c.bits);
    TIFFSetField(t, TIFFTAG_SAMPLEFORMAT, c.format);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, c.photometric);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, c.planar ? PLANARCONFIG_SEPARATE : PLANARCONFIG_CONTIG);
    TIFFSetField(t, TIFFTAG_COMPRESSION, c.compression);
    if (c.extra >= 0) {
        std::uint16_t e = static_cast<std::uint16_t>(c.extra);
        TIFFSetField(t, TIFFTAG_EXTRASAMPLES, 1, &e);
    }
    const int planes = c.planar ? c.spp : 1;
    if (c.tiled) {
        TIFFSetField(t, TIFFTAG_TILEWIDTH, 16);
        TIFFSetField(t, TIFFTAG_TILELENGTH, 16);
        for (int p = 0; p < planes; ++p) {
            Bytes tile;
            for (std::uint32_t y = 0; y < 16; ++y)
                for (std::uint32_t x = 0; x < 16; ++x) {
                    // Padding gives spp zeros, so indexing s by plane p stays valid for every
                    // plane.
                    std::vector<unsigned> s = x < WIDTH && y < HEIGHT ? stored_samples(c, y * WIDTH + x)
                                                               : std::vector<unsigned>(c.spp, 0);
                    // A separate-plane file gets only sample p of each pixel in this plane's tile;
                    // a contiguous file gets all samples of a pixel one after another.
                    if (c.planar) put_sample(tile, c, s[static_cast<std::size_t>(p)]);
                    else
                        for (unsigned v : s) put_sample(tile, c, v);
                }
            TIFFWriteTile(t, tile.data(), 0, 0, 0, static_cast<std::uint16_t>(p));
        }
    } else {
        TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 1);
        for (int p = 0; p < planes; ++p)
            for (std::uint32_t y = 0; y < HEIGHT; ++y) {
                Bytes row;
                for (std::uint32_t x = 0; x < WIDTH; ++x) {
                    auto s = stored_samples(c, y * WIDTH + x);
                    if (c.planar) put_sample(row, c, s[static_cast<std::size_t>(p)]);
                    else
                        for (unsigned v : s) put_sample(row, c, v);
                }
                // The plane index goes in the sample argument, which matters only with separate
                // planes.
                TIFFWriteScanline(t, row.data(), y, static_cast<std::uint16_t>(p));
            }
    }
    TIFFClose(t);
    // Read while tmp still exists; its destructor deletes the file when this function returns.
    return read_file(tmp.path);
}

TEST(TiffDecode, EverySampleLayoutBecomesStraightRgba) {
    const TiffCase cases[] = {
        {"grey 8", PHOTOMETRIC_MINISBLACK, 1, 8, SAMPLEFORMAT_UINT, -1},
        {"grey min-is-white 8", PHOTOMETRIC_MINISWHITE, 1, 8, SAMPLEFORMAT_UINT, -1},
        {"grey+alpha 8", PHOTOMETRIC_MINISBLACK, 2, 8, SAMPLEFORMAT_UINT, EXTRASAMPLE_UNASSALPHA},
        {"grey 16", PHOTOMETRIC_MINISBLACK, 1, 16, SAMPLEFORMAT_UINT, -1},
        {"grey float", PHOTOMETRIC_MINISBLACK, 1, 32, SAMPLEFORMAT_IEEEFP, -1},
        {"rgb 8", PHOTOMETRIC_RGB, 3, 8, SAMPLEFORMAT_UINT, -1},
        {"rgba 8 straight", PHOTOMETRIC_RGB, 4, 8, SAMPLEFORMAT_UINT, EXTRASAMPLE_UNASSALPHA},
        {"rgba 8 premultiplied", PHOTOMETRIC_RGB, 4, 8, SAMPLEFORMAT_UINT, EXTRASAMPLE_ASSOCALPHA},
        {"rgb 16", PHOTOMETRIC_RGB, 3, 16, SAMPLEFORMAT_UINT, -1},
        {"rgba 16 straight", PHOTOMETRIC_RGB, 4, 16, SAMPLEFORMAT_UINT, EXTRASAMPLE_UNASSALPHA},
        {"rgba 16 premultiplied", PHOTOMETRIC_RGB, 4, 16, SAMPLEFORMAT_UINT, EXTRASAMPLE_ASSOCALPHA},
        {"rgb float", PHOTOMETRIC_RGB, 3, 32, SAMPLEFORMAT_IEEEFP, -1},
        {"rgba float straight", PHOTOMETRIC_RGB, 4, 32, SAMPLEFORMAT_IEEEFP, EXTRASAMPLE_UNASSALPHA},
        {"rgba double straight", PHOTOMETRIC_RGB, 4, 64, SAMPLEFORMAT_IEEEFP, EXTRASAMPLE_UNASSALPHA},
        {"rgba 8 planar", PHOTOMETRIC_RGB, 4, 8, SAMPLEFORMAT_UINT, EXTRASAMPLE_UNASSALPHA, true},
        {"rgba 8 tiled", PHOTOMETRIC_RGB, 4, 8, SAMPLEFORMAT_UINT, EXTRASAMPLE_UNASSALPHA, false, true},
        {"rgb 16 planar tiled", PHOTOMETRIC_RGB, 3, 16, SAMPLEFORMAT_UINT, -1, true, true},
        {"rgba 8 lzw", PHOTOMETRIC_RGB, 4, 8, SAMPLEFORMAT_UINT, EXTRASAMPLE_UNASSALPHA, false, false,
         COMPRESSION_LZW},
        {"rgb 8 deflate", PHOTOMETRIC_RGB, 3, 8, SAMPLEFORMAT_UINT, -1, false, false, COMPRESSION_ADOBE_DEFLATE},
    };
    // Each case is written, decoded and compared byte by byte against expected_rgba, with width
    // and height checked first.
    for (const auto& c : cases) {
        // Tags every failure inside this iteration with the case name.
        SCOPED_TRACE(c.name);
        const Bytes tiff = write_tiff(c);
        auto img = decode_tiff(tiff);
        ASSERT_TRUE(img) << img.error().detail();
        EXPECT_EQ(img->width, WIDTH);
        EXPECT_EQ(img->height, HEIGHT);
        const Bytes want = expected_rgba(c);
        ASSERT_EQ(img->pixels.size(), want.size());
        // Premultiplied input loses a little precision at low alpha; the rest is exact.
        const int tolerance = c.extra == EXTRASAMPLE_ASSOCALPHA ? 2 : 0;
        for (std::size_t i = 0; i < want.size(); ++i)
            EXPECT_NEAR(img->pixels[i], want[i], tolerance) << "byte " << i;
    }
}

// Both pictures are built by hand with tag values the TiffCase writer does not produce.
TEST(TiffDecode, LayoutsLibtiffConvertsAreReadTooAndComeOutStraight) {
    // A palette picture, and an RGBA picture stored bottom row first: both go through
    // libtiff's own conversion.
    TempPath tmp;
    TIFF* t = TIFFOpen(tmp.path.c_str(), "w");
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, 2);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, 1);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_PALETTE);
    // Colormap entries are 16-bit, so 255 * 257 is full red and 128 * 257 is half blue; index 1
    // must decode to (255, 0, 0) and index 2 to (0, 0, 128), each opaque.
    std::vector<std::uint16_t> r(256, 0), g(256, 0), b(256, 0);
    r[1] = 255 * 257;
    b[2] = 128 * 257;
    TIFFSetField(t, TIFFTAG_COLORMAP, r.data(), g.data(), b.data());
    std::uint8_t row[2] = {1, 2};
    TIFFWriteScanline(t, row, 0, 0);
    TIFFClose(t);
    auto img = decode_tiff(read_file(tmp.path));
    ASSERT_TRUE(img) << img.error().detail();
    EXPECT_EQ(img->pixels, (Bytes{255, 0, 0, 255, 0, 0, 128, 255}));

    TempPath tmp2;
    t = TIFFOpen(tmp2.path.c_str(), "w");
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, 1);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, 2);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 4);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    // BOTLEFT makes the first written row the bottom of the picture, so the decoder has to flip
    // it: the top row (200, 100, 50, 128) must come first in the output.
    TIFFSetField(t, TIFFTAG_ORIENTATION, ORIENTATION_BOTLEFT);
    std::uint16_t extra = EXTRASAMPLE_UNASSALPHA;
    TIFFSetField(t, TIFFTAG_EXTRASAMPLES, 1, &extra);
    std::uint8_t bottom[4] = {0, 0, 255, 255}, top[4] = {200, 100, 50, 128};
    TIFFWriteScanline(t, bottom, 0, 0);
    TIFFWriteScanline(t, top, 1, 0);
    TIFFClose(t);
    img = decode_tiff(read_file(tmp2.path));
    ASSERT_TRUE(img) << img.error().detail();
    ASSERT_EQ(img->pixels.size(), 8u);
    const Bytes want = {200, 100, 50, 128, 0, 0, 255, 255};
    // The half-transparent top pixel is allowed a rounding difference of 2 after the conversion.
    for (std::size_t i = 0; i < 8; ++i) EXPECT_NEAR(img->pixels[i], want[i], 2) << i;
}

// Every decoder failure must carry kind ConversionFailure and this fixed message; the specific
// reason sits in detail(), which this helper does not check.
void expect_conversion_failure(const tl::expected<RgbaImage, ClipboardError>& r) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ClipboardErrorKind::ConversionFailure);
    EXPECT_EQ(r.error().message(),
              "The image or the text that was about the be transferred to/from the clipboard could not be "
              "converted to the appropriate format.");
}

TEST(TiffDecode, BadInputIsAConversionFailure) {
    Bytes good = test_images::tiny_rgb_tiff(4, 4);
    ASSERT_TRUE(decode_tiff(good));
    struct Case {
        const char* name;
        Bytes data;
    };
    // Half the bytes of a valid file, so the header parses but the pixel data runs out.
    Bytes truncated(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(good.size() / 2));
    // Only the 8-byte TIFF header: byte order, magic number and the offset of the first IFD, with
    // no IFD behind it.
    Bytes header_only(good.begin(), good.begin() + 8);
    Bytes bad_ifd = good;
    bad_ifd[4] = 0xff;  // IFD offset past the end
    const Case cases[] = {
        {"empty", {}},
        {"not a tiff", {'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd'}},
        {"png bytes", test_images::tiny_png()},
        {"header only", header_only},
        {"truncated pixel data", truncated},
        {"ifd past the end", bad_ifd},
        {"100000 x 100000 header", test_images::tiny_rgb_tiff(100000, 100000, /*with_pixels=*/false)},
        {"65536 x 65536 header", test_images::tiny_rgb_tiff(65536, 65536, false)},
        {"zero width", test_images::tiny_rgb_tiff(0, 4, false)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expect_conversion_failure(decode_tiff(c.data));
    }
}

TEST(TiffDecode, RefusesAPictureLargerThanTheLimitBeforeReadingIt) {
    // 16384 * 8193 * 4 is 512 MiB plus 64 KiB, one row over the limit; rfind(..., 0) == 0 checks
    // that detail() starts with "picture too large", the size refusal rather than a read error.
    auto r = decode_tiff(test_images::tiny_rgb_tiff(16384, 8193, false));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().detail().rfind("picture too large", 0), 0u) << r.error().detail();
}

TEST(DecodeLimit, CountsFourBytesPerPixelPlusWorkingMemory) {
    // 16384 * 8192 * 4 = 2^29, exactly the limit, and equality is accepted; one byte of extra
    // working memory tips it over. The 0xffffffff sides and the maximal extra fail the per-factor
    // check before any product is formed.
    EXPECT_TRUE(detail::fits_decode_limit(16384, 8192));  // exactly 512 MiB
    EXPECT_FALSE(detail::fits_decode_limit(16384, 8192, 1));
    EXPECT_FALSE(detail::fits_decode_limit(16384, 8193));
    EXPECT_FALSE(detail::fits_decode_limit(0, 10));
    EXPECT_FALSE(detail::fits_decode_limit(10, 0));
    EXPECT_FALSE(detail::fits_decode_limit(0xffffffffu, 0xffffffffu));
    EXPECT_FALSE(detail::fits_decode_limit(1, 1, ~std::uint64_t{0}));
}

TEST(Unpremultiply, RestoresStraightColourAndClearsTransparentPixels) {
    // Worked values: (64, 32, 0, 128) gives (64 * 255 + 64) / 128 = 128 and (32 * 255 + 64) / 128
    // = 64; (200, 0, 0, 100) gives 510, clamped to 255; the alpha-0 pixel is zeroed and the opaque
    // one left as it is.
    Bytes px = {64, 32, 0, 128, 255, 255, 255, 255, 9, 9, 9, 0, 200, 0, 0, 100};
    detail::unpremultiply(px);
    EXPECT_EQ(px, (Bytes{128, 64, 0, 128, 255, 255, 255, 255, 0, 0, 0, 0, 255, 0, 0, 100}));
}

TEST(PngCodec, EncodedPixelsDecodeToTheSamePixels) {
    // PNG stores straight alpha without loss, so the round trip must reproduce PIXELS exactly, the
    // transparent pixel's colour included.
    auto png = encode_png(WIDTH, HEIGHT, PIXELS);
    ASSERT_TRUE(png);
    auto img = decode_png(*png);
    ASSERT_TRUE(img) << img.error().detail();
    EXPECT_EQ(img->width, WIDTH);
    EXPECT_EQ(img->height, HEIGHT);
    EXPECT_EQ(img->pixels, PIXELS);
}

TEST(PngCodec, GreyAndPalettePicturesBecomeRgba) {
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    image.width = 2;
    image.height = 1;
    // Grey plus alpha, two bytes per pixel; the decoder must copy grey into R, G and B and keep
    // the colour of the alpha-0 pixel (200, 200, 200, 0).
    image.format = PNG_FORMAT_GA;
    const std::uint8_t ga[] = {10, 255, 200, 0};
    png_alloc_size_t size = 0;
    // libpng's simplified API needs two calls: the first reports the encoded size, the second
    // writes into a buffer of that size and sets the final size.
    ASSERT_TRUE(png_image_write_get_memory_size(image, size, 0, ga, 0, nullptr));
    Bytes buf(size);
    ASSERT_TRUE(png_image_write_to_memory(&image, buf.data(), &size, 0, ga, 0, nullptr));
    buf.resize(size);
    auto img = decode_png(buf);
    ASSERT_TRUE(img) << img.error().detail();
    EXPECT_EQ(img->pixels, (Bytes{10, 10, 10, 255, 200, 200, 200, 0}));
}

TEST(PngCodec, BadInputIsAConversionFailure) {
    const Bytes good = test_images::tiny_png();
    ASSERT_TRUE(decode_png(good));
    Bytes bad_crc = good;
    bad_crc[29] ^= 0xff;  // inside the IHDR CRC
    // Drops the last 20 bytes, cutting into the end of the file.
    Bytes truncated(good.begin(), good.end() - 20);
    struct Case {
        const char* name;
        Bytes data;
    };
    // 16384 x 8193 is just over the limit; 8000 x 8000 * 4 is 256,000,000 bytes, under it, so
    // those two cases must fail on missing or too-short image data rather than on the size check.
    const Case cases[] = {
        {"empty", {}},
        {"not a png", {1, 2, 3, 4, 5, 6, 7, 8, 9}},
        {"bad header crc", bad_crc},
        {"truncated", truncated},
        {"100000 x 100000 header", test_images::png_header_only(100000, 100000)},
        {"16384 x 8193 header", test_images::png_header_only(16384, 8193)},
        {"zero size header", test_images::png_header_only(0, 0)},
        {"8000 x 8000 header without image data", test_images::png_header_only(8000, 8000)},
        {"8000 x 8000 header over 2 x 2 image data", test_images::png_claiming(8000, 8000)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expect_conversion_failure(decode_png(c.data));
    }
}

TEST(PngCodec, EncoderRefusesPixelsThatDoNotMatchTheSize) {
    // 23 bytes is one short of 3 * 2 * 4 = 24; the zero-sided calls must fail too.
    EXPECT_FALSE(encode_png(3, 2, Bytes(23)));
    EXPECT_FALSE(encode_png(0, 2, Bytes{}));
    EXPECT_FALSE(encode_png(3, 0, Bytes{}));
}

TEST(JpegDecode, ColourAndGreyPicturesBecomeOpaqueRgba) {
    for (const bool grey : {false, true}) {
        SCOPED_TRACE(grey ? "grey" : "colour");
        // JPEG is lossy, so colour gets a tolerance of 4; the grey picture checks only that the
        // three channels agree, and alpha must be 255 in both since JPEG has none.
        const Bytes jpeg = test_images::solid_jpeg(16, 8, 200, 100, 50, grey);
        auto img = decode_jpeg(jpeg);
        ASSERT_TRUE(img) << img.error().detail();
        EXPECT_EQ(img->width, 16u);
        EXPECT_EQ(img->height, 8u);
        ASSERT_EQ(img->pixels.size(), 16u * 8 * 4);
        for (std::size_t i = 0; i < img->pixels.size(); i += 4) {
            if (grey) {
                EXPECT_EQ(img->pixels[i], img->pixels[i + 1]);
                EXPECT_EQ(img->pixels[i], img->pixels[i + 2]);
            } else {
                EXPECT_NEAR(img->pixels[i], 200, 4);
                EXPECT_NEAR(img->pixels[i + 1], 100, 4);
                EXPECT_NEAR(img->pixels[i + 2], 50, 4);
            }
            EXPECT_EQ(img->pixels[i + 3], 255);
        }
    }
}

TEST(JpegDecode, BadInputIsAConversionFailure) {
    const Bytes good = test_images::solid_jpeg(16, 8, 1, 2, 3, false);
    Bytes huge = good;
    // The patched size is 60000 * 60000 * 4 bytes, about 14.4 GB, far past the limit.
    ASSERT_TRUE(test_images::patch_jpeg_size(huge, 60000, 60000));
    Bytes cut(good.begin(), good.begin() + 40);
    const Bytes bigger = test_images::solid_jpeg(256, 256, 9, 99, 199, false);
    // Cutting the last 30 bytes of a 256 x 256 picture truncates its entropy-coded data; the
    // decoder's warning handler turns the resulting end-of-data warning into a failure.
    Bytes data_cut(bigger.begin(), bigger.end() - 30);
    // Found by fuzzing: 128 bytes that announce a 49665 x 2048 picture.
    const Bytes tiny_huge = {
        0xff, 0xd8, 0xff, 0xe0, 0x00, 0x10, 0x4a, 0x46, 0x49, 0x46, 0x00, 0x01, 0x01, 0x00, 0x00, 0x01, 0x00, 0x01,
        0x00, 0x00, 0xff, 0xdb, 0x00, 0x43, 0x00, 0x02, 0x01, 0x01, 0x01, 0x01, 0x01, 0x02, 0x01, 0x01, 0x01, 0x02,
        0x02, 0x04, 0x03, 0x02, 0x02, 0x02, 0x02, 0x05, 0x04, 0x04, 0x03, 0x04, 0xfa, 0x06, 0x06, 0x06, 0x05, 0x05,
        0x06, 0x06, 0x06, 0x07, 0x09, 0x08, 0x06, 0x07, 0x09, 0x07, 0x06, 0x06, 0x08, 0x31, 0x0b, 0x08, 0x09, 0x0d,
        0x0a, 0x0a, 0x0a, 0x0a, 0x05, 0x08, 0x0b, 0x0c, 0x01, 0x00, 0x0b, 0x1a, 0x0c, 0x09, 0x0a, 0x0a, 0x0a, 0xff,
        0xc0, 0x00, 0x0b, 0x08, 0x08, 0x00, 0xc2, 0x01, 0x01, 0x01, 0x11, 0x00, 0x8a, 0xa7, 0xc6, 0xc8, 0x44, 0xc9,
        0xca, 0xd2, 0xf8, 0xf9, 0xfa, 0xff, 0xda, 0x00, 0x08, 0x01, 0x01, 0x00, 0x00, 0x3f, 0x00, 0xf9, 0x5d, 0xbf,
        0xff, 0xd9};
    struct Case {
        const char* name;
        Bytes data;
    };
    const Case cases[] = {
        {"empty", {}},
        {"not a jpeg", {0xff, 0xd8, 0x00, 0x01, 0x02}},
        {"header cut short", cut},
        {"60000 x 60000 header", huge},
        {"entropy data cut short", data_cut},
        {"tiny file announcing a large picture", tiny_huge},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expect_conversion_failure(decode_jpeg(c.data));
    }
}

TEST(DecodeImage, PicksTheDecoderByContainer) {
    // decode_image chooses the decoder from the format field alone.
    EXPECT_TRUE(decode_image({ImageFormat::Tiff, test_images::tiny_rgb_tiff(2, 2)}));
    EXPECT_TRUE(decode_image({ImageFormat::Png, test_images::tiny_png()}));
    EXPECT_TRUE(decode_image({ImageFormat::Jpeg, test_images::solid_jpeg(8, 8, 0, 0, 0, false)}));
    // The container is never sniffed: PNG bytes announced as TIFF are refused.
    EXPECT_FALSE(decode_image({ImageFormat::Tiff, test_images::tiny_png()}));
}

}  // namespace
}  // namespace desktop::clipboard

namespace desktop::clipboard {
namespace {

// Each decoder gets an explicit small limit instead of DECODE_MEMORY_LIMIT, using the same 64 x 64
// picture in all three containers.
TEST(DecodeLimit, EveryDecoderHonoursTheLimitItIsGiven) {
    const Bytes png = *encode_png(64, 64, test_images::gradient_rgba(64, 64));
    const Bytes tiff = test_images::tiny_rgb_tiff(64, 64);
    const Bytes jpeg = test_images::solid_jpeg(64, 64, 1, 2, 3, false);
    // 64 x 64 RGBA is 16 KiB: accepted under 1 MiB, refused under 8 KiB.
    EXPECT_TRUE(decode_png(png, 1 << 20));
    EXPECT_TRUE(decode_tiff(tiff, 1 << 20));
    EXPECT_TRUE(decode_jpeg(jpeg, 1 << 20));
    EXPECT_FALSE(decode_png(png, 8 << 10));
    EXPECT_FALSE(decode_tiff(tiff, 8 << 10));
    EXPECT_FALSE(decode_jpeg(jpeg, 8 << 10));
}

}  // namespace
}  // namespace desktop::clipboard
