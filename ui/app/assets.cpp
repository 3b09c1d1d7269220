/*
 * Looks up an embedded asset by its exact path and decompresses its Brotli stream into a buffer
 * sized to the recorded raw size.
 */
#include "assets.hpp"

#include <brotli/decode.h>

namespace ui::app {

std::span<const embedded::Asset> asset_table() { return {embedded::assets, embedded::asset_count}; }

std::string_view script_hash() { return embedded::script_hash; }

std::optional<LoadedAsset> load_asset(std::string_view path) {
    for (const embedded::Asset& a : asset_table()) {
        if (path != a.path) continue;
        // The output is sized to raw_size first; a stream that would decode to more fails the
        // call, and one that decodes to less fails the size check.
        LoadedAsset out{a.mime, std::string(a.raw_size, '\0')};
        std::size_t size = out.bytes.size();
        if (BrotliDecoderDecompress(a.size, a.data, &size, reinterpret_cast<std::uint8_t*>(out.bytes.data())) !=
                BROTLI_DECODER_RESULT_SUCCESS ||
            size != a.raw_size)
            return std::nullopt;
        return out;
    }
    return std::nullopt;
}

}  // namespace ui::app
