// The page's files, built into the program Brotli-compressed and served
// decompressed under their paths. Read-only data; safe from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace ui::app {

namespace embedded {

struct Asset {
    const char* path;  // "/index.html"
    const char* mime;
    const unsigned char* data;  // Brotli stream
    std::size_t size;
    std::size_t raw_size;
};

// Defined in the generated source of one asset set (the program's, or a test's).
extern const Asset assets[];
extern const std::size_t asset_count;
// "'sha256-" + base64 of the SHA-256 of the decompressed /app.js + "'".
extern const char script_hash[];

}  // namespace embedded

struct LoadedAsset {
    std::string mime;
    std::string bytes;
};

// The decompressed file at `path`; none for an unknown path or a damaged stream.
std::optional<LoadedAsset> load_asset(std::string_view path);
std::span<const embedded::Asset> asset_table();
std::string_view script_hash();

}  // namespace ui::app
