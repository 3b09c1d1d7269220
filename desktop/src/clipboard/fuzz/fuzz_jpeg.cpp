// Any bytes another program may put on the clipboard as JPEG: the decoder answers
// with pixels or a conversion failure, never allocating past the decode limit.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "clipboard/image_codec.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto img = desktop::clipboard::decode_jpeg({data, size});
    if (img && img->pixels.size() != std::size_t{img->width} * img->height * 4) std::abort();
    return 0;
}
