/*
 * Tests the embedded assets against the page's sources in MF_WEB_DIR: each served file must match
 * its source byte for byte, non-PNG files must be stored smaller than their raw size, only exact
 * known paths may be served, and script_hash must be built from the served app.js.
 */
#include "assets.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <sodium.h>

#include <gtest/gtest.h>

#include "crypto/crypto.hpp"

namespace ui::app {
namespace {

// Reads the whole file in binary mode so the comparison is byte for byte; none when the file
// cannot be opened.
std::optional<std::string> source_file(const std::string& name) {
    std::ifstream in(std::filesystem::path(MF_WEB_DIR) / name, std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

TEST(Assets, ServesEachPageFileDecompressedUnderItsPath) {
    for (const char* name : {"index.html", "app.js", "brand-icon-light.png", "brand-icon-dark.png"}) {
        SCOPED_TRACE(name);
        std::optional<std::string> source = source_file(name);
        std::optional<LoadedAsset> served = load_asset(std::string("/") + name);
        if (!source) {
            // Before the page exists the build carries placeholders for the two text files.
            if (std::string(name) == "index.html" || std::string(name) == "app.js") {
                EXPECT_TRUE(served);
            }
            continue;
        }
        ASSERT_TRUE(served);
        EXPECT_EQ(served->bytes, *source);
    }
    EXPECT_EQ(load_asset("/index.html")->mime, "text/html");
    EXPECT_EQ(load_asset("/app.js")->mime, "text/javascript");
}

TEST(Assets, AreStoredCompressed) {
    for (const auto& a : asset_table()) {
        SCOPED_TRACE(a.path);
        // PNG files are skipped, since already compressed image data need not shrink under Brotli.
        if (std::string(a.path).ends_with(".png")) continue;
        EXPECT_LT(a.size, a.raw_size);
    }
}

TEST(Assets, UnknownPathsAreNotServed) {
    // Lookup is an exact string match, so the root, a missing leading slash, a path with "..", and
    // different letter case all miss.
    for (const char* p : {"/", "/missing.js", "index.html", "/../app.js", "/INDEX.HTML"}) {
        SCOPED_TRACE(p);
        EXPECT_FALSE(load_asset(p));
    }
}

TEST(Assets, ScriptHashIsTheSha256OfTheServedScript) {
    std::optional<LoadedAsset> js = load_asset("/app.js");
    ASSERT_TRUE(js);
    core::crypto::Digest d = core::crypto::sha256(core::crypto::as_bytes(js->bytes));
    // The encoded length includes the terminating NUL, so the buffer holds 45 bytes and yields a
    // 44-character string.
    char b64[sodium_base64_ENCODED_LEN(32, sodium_base64_VARIANT_ORIGINAL)];
    sodium_bin2base64(b64, sizeof b64, d.data(), d.size(), sodium_base64_VARIANT_ORIGINAL);
    EXPECT_EQ(script_hash(), std::string("'sha256-") + b64 + "'");
    // 53 = 8 for "'sha256-", 44 base64 characters for 32 bytes, and 1 closing quote.
    EXPECT_EQ(script_hash().size(), 53u);
}

}  // namespace
}  // namespace ui::app
