// Small pictures built byte by byte for the clipboard tests, benchmarks and fuzz
// seeds. Test support only; not part of the library.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <jpeglib.h>

#include "clipboard/image_codec.hpp"

namespace desktop::clipboard::test_images {

inline void put16(Bytes& b, std::uint16_t v) {
    b.push_back(static_cast<std::uint8_t>(v));
    b.push_back(static_cast<std::uint8_t>(v >> 8));
}
inline void put32(Bytes& b, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
inline void put32be(Bytes& b, std::uint32_t v) {
    for (int i = 3; i >= 0; --i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// A little-endian, uncompressed, 8-bit RGB TIFF with one strip. With `with_pixels`
// false only the header is written (its strip points past the end), which is how a
// hostile picture announces a size it does not have.
inline Bytes tiny_rgb_tiff(std::uint32_t w, std::uint32_t h, bool with_pixels = true) {
    Bytes b = {'I', 'I', 42, 0};
    put32(b, 8);  // first IFD
    const std::uint16_t entries = 10;
    const std::uint32_t ifd_end = 8 + 2 + entries * 12 + 4;
    const std::uint32_t bps_at = ifd_end;           // three SHORTs
    const std::uint32_t data_at = ifd_end + 6;
    const std::uint64_t strip = std::uint64_t{w} * h * 3;
    put16(b, entries);
    auto entry = [&](std::uint16_t tag, std::uint16_t type, std::uint32_t count, std::uint32_t value) {
        put16(b, tag);
        put16(b, type);
        put32(b, count);
        if (type == 3 && count == 1) {
            put16(b, static_cast<std::uint16_t>(value));
            put16(b, 0);
        } else {
            put32(b, value);
        }
    };
    entry(256, 4, 1, w);                                  // ImageWidth
    entry(257, 4, 1, h);                                  // ImageLength
    entry(258, 3, 3, bps_at);                             // BitsPerSample 8,8,8
    entry(259, 3, 1, 1);                                  // Compression none
    entry(262, 3, 1, 2);                                  // Photometric RGB
    entry(273, 4, 1, data_at);                            // StripOffsets
    entry(277, 3, 1, 3);                                  // SamplesPerPixel
    entry(278, 4, 1, h);                                  // RowsPerStrip
    entry(279, 4, 1, static_cast<std::uint32_t>(strip));  // StripByteCounts
    entry(284, 3, 1, 1);                                  // PlanarConfig contig
    put32(b, 0);                                          // no next IFD
    put16(b, 8);
    put16(b, 8);
    put16(b, 8);
    if (with_pixels)
        for (std::uint64_t i = 0; i < strip; ++i) b.push_back(static_cast<std::uint8_t>(i * 37));
    return b;
}

inline std::uint32_t crc32(const std::uint8_t* p, std::size_t n, std::uint32_t crc = 0) {
    crc = ~crc;
    for (std::size_t i = 0; i < n; ++i) {
        crc ^= p[i];
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// The PNG signature, an IHDR for an 8-bit RGBA picture of this size, and IEND: no
// pixel data at all.
inline Bytes png_header_only(std::uint32_t w, std::uint32_t h) {
    Bytes b = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    auto chunk = [&](const char* type, const Bytes& body) {
        put32be(b, static_cast<std::uint32_t>(body.size()));
        Bytes typed(type, type + 4);
        typed.insert(typed.end(), body.begin(), body.end());
        b.insert(b.end(), typed.begin(), typed.end());
        put32be(b, crc32(typed.data(), typed.size()));
    };
    Bytes ihdr;
    put32be(ihdr, w);
    put32be(ihdr, h);
    ihdr.insert(ihdr.end(), {8, 6, 0, 0, 0});
    chunk("IHDR", ihdr);
    chunk("IEND", {});
    return b;
}

inline Bytes gradient_rgba(std::uint32_t w, std::uint32_t h) {
    Bytes px(std::size_t{w} * h * 4);
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) {
            std::uint8_t* p = px.data() + (std::size_t{y} * w + x) * 4;
            p[0] = static_cast<std::uint8_t>(x);
            p[1] = static_cast<std::uint8_t>(y);
            p[2] = static_cast<std::uint8_t>(x ^ y);
            p[3] = static_cast<std::uint8_t>(255 - (x + y) % 64);
        }
    return px;
}

inline Bytes tiny_png() {
    auto png = encode_png(2, 2, gradient_rgba(2, 2));
    return png ? *png : Bytes{};
}

// A real 2 x 2 PNG whose header is rewritten to claim another size (CRC fixed up).
inline Bytes png_claiming(std::uint32_t w, std::uint32_t h) {
    Bytes b = tiny_png();
    if (b.size() < 33) return b;
    for (int i = 0; i < 4; ++i) {
        b[16 + i] = static_cast<std::uint8_t>(w >> (24 - 8 * i));
        b[20 + i] = static_cast<std::uint8_t>(h >> (24 - 8 * i));
    }
    const std::uint32_t crc = crc32(b.data() + 12, 17);
    for (int i = 0; i < 4; ++i) b[29 + i] = static_cast<std::uint8_t>(crc >> (24 - 8 * i));
    return b;
}

inline Bytes solid_jpeg(std::uint32_t w, std::uint32_t h, std::uint8_t r, std::uint8_t g, std::uint8_t b, bool grey) {
    jpeg_compress_struct c{};
    jpeg_error_mgr err{};
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    unsigned char* out = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&c, &out, &size);
    c.image_width = w;
    c.image_height = h;
    c.input_components = grey ? 1 : 3;
    c.in_color_space = grey ? JCS_GRAYSCALE : JCS_RGB;
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, 95, TRUE);
    jpeg_start_compress(&c, TRUE);
    Bytes row(std::size_t{w} * (grey ? 1 : 3));
    for (std::uint32_t x = 0; x < w; ++x) {
        if (grey) {
            row[x] = r;
        } else {
            row[3 * x] = r;
            row[3 * x + 1] = g;
            row[3 * x + 2] = b;
        }
    }
    while (c.next_scanline < c.image_height) {
        JSAMPROW rows[1] = {row.data()};
        jpeg_write_scanlines(&c, rows, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    Bytes result(out, out + size);
    std::free(out);
    return result;
}

// Rewrites the size in the first baseline or progressive frame header.
inline bool patch_jpeg_size(Bytes& jpeg, std::uint16_t w, std::uint16_t h) {
    for (std::size_t i = 2; i + 9 < jpeg.size(); ++i) {
        if (jpeg[i] == 0xff && (jpeg[i + 1] == 0xc0 || jpeg[i + 1] == 0xc2)) {
            jpeg[i + 5] = static_cast<std::uint8_t>(h >> 8);
            jpeg[i + 6] = static_cast<std::uint8_t>(h);
            jpeg[i + 7] = static_cast<std::uint8_t>(w >> 8);
            jpeg[i + 8] = static_cast<std::uint8_t>(w);
            return true;
        }
    }
    return false;
}

}  // namespace desktop::clipboard::test_images
