// Writes the seed corpora of the codec fuzz targets (run once by hand; the output is
// kept in fuzz/corpus/).
#include <cstdio>
#include <string>

#include "clipboard/test_images.hpp"

#include <tiffio.h>

namespace ti = desktop::clipboard::test_images;

// A 5x3 picture in one of libtiff's layouts, written straight to `path`.
static void tiff_layout(const std::string& path, std::uint16_t photometric, std::uint16_t spp, std::uint16_t bits,
                        std::uint16_t format, std::uint16_t compression, bool planar, bool tiled, int extra) {
    TIFF* t = TIFFOpen(path.c_str(), "w");
    if (!t) return;
    const std::uint32_t w = 5, h = 3;
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, w);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, h);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, spp);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, bits);
    TIFFSetField(t, TIFFTAG_SAMPLEFORMAT, format);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, photometric);
    TIFFSetField(t, TIFFTAG_COMPRESSION, compression);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, planar ? PLANARCONFIG_SEPARATE : PLANARCONFIG_CONTIG);
    if (extra >= 0) {
        std::uint16_t e = static_cast<std::uint16_t>(extra);
        TIFFSetField(t, TIFFTAG_EXTRASAMPLES, 1, &e);
    }
    const int planes = planar ? spp : 1;
    const std::size_t bits_per_pixel = (planar ? 1u : spp) * std::size_t{bits};
    if (tiled) {
        TIFFSetField(t, TIFFTAG_TILEWIDTH, 16);
        TIFFSetField(t, TIFFTAG_TILELENGTH, 16);
        std::vector<std::uint8_t> tile((16 * 16 * bits_per_pixel + 7) / 8, 0x5a);
        for (int p = 0; p < planes; ++p) TIFFWriteTile(t, tile.data(), 0, 0, 0, static_cast<std::uint16_t>(p));
    } else {
        TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 2);
        std::vector<std::uint8_t> row((w * bits_per_pixel + 7) / 8);
        for (std::size_t i = 0; i < row.size(); ++i) row[i] = static_cast<std::uint8_t>(i * 29);
        for (int p = 0; p < planes; ++p)
            for (std::uint32_t y = 0; y < h; ++y) TIFFWriteScanline(t, row.data(), y, static_cast<std::uint16_t>(p));
    }
    TIFFClose(t);
}

static void put(const std::string& path, const desktop::clipboard::Bytes& b) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return;
    std::fwrite(b.data(), 1, b.size(), f);
    std::fclose(f);
}

int main(int argc, char** argv) {
    const std::string dir = argc > 1 ? argv[1] : ".";
    put(dir + "/tiff/rgb-4x4.tif", ti::tiny_rgb_tiff(4, 4));
    put(dir + "/tiff/rgb-huge-header.tif", ti::tiny_rgb_tiff(100000, 100000, false));
    tiff_layout(dir + "/tiff/rgba8-lzw.tif", PHOTOMETRIC_RGB, 4, 8, SAMPLEFORMAT_UINT, COMPRESSION_LZW, false, false,
                EXTRASAMPLE_ASSOCALPHA);
    tiff_layout(dir + "/tiff/rgb16-planar.tif", PHOTOMETRIC_RGB, 3, 16, SAMPLEFORMAT_UINT, COMPRESSION_NONE, true, false, -1);
    tiff_layout(dir + "/tiff/grey-float-tiled.tif", PHOTOMETRIC_MINISBLACK, 1, 32, SAMPLEFORMAT_IEEEFP,
                COMPRESSION_ADOBE_DEFLATE, false, true, -1);
    tiff_layout(dir + "/tiff/ga8-packbits.tif", PHOTOMETRIC_MINISBLACK, 2, 8, SAMPLEFORMAT_UINT, COMPRESSION_PACKBITS,
                false, false, EXTRASAMPLE_UNASSALPHA);
    tiff_layout(dir + "/tiff/bilevel.tif", PHOTOMETRIC_MINISWHITE, 1, 1, SAMPLEFORMAT_UINT, COMPRESSION_CCITTFAX4, false,
                false, -1);
    put(dir + "/png/rgba-2x2.png", ti::tiny_png());
    auto png = desktop::clipboard::encode_png(7, 5, ti::gradient_rgba(7, 5));
    if (png) put(dir + "/png/rgba-7x5.png", *png);
    put(dir + "/png/huge-header.png", ti::png_header_only(100000, 100000));
    put(dir + "/jpeg/colour-16x8.jpg", ti::solid_jpeg(16, 8, 200, 100, 50, false));
    put(dir + "/jpeg/grey-8x8.jpg", ti::solid_jpeg(8, 8, 90, 0, 0, true));
    return 0;
}
