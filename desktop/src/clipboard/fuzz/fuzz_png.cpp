// Any bytes another program may put on the clipboard as PNG: the decoder answers
// with pixels or a conversion failure, never allocating past the decode limit.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "clipboard/image_codec.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // A 64 MiB cap instead of 512 MiB keeps each run short; the limit logic is the same.
    auto img = desktop::clipboard::decode_png({data, size}, std::size_t{64} << 20);
    if (img && img->pixels.size() != std::size_t{img->width} * img->height * 4) std::abort();
    return 0;
}
