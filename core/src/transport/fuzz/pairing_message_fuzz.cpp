// The check of a peer's pairing message (Spake2::finish) on arbitrary bytes: a key only
// for a 33-byte message with the symmetric side byte, nothing otherwise, never a crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "crypto/spake2.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace crypto = core::crypto;
    static const crypto::Spake2 own = crypto::Spake2::start("123456", "morrowfeld/v1/pair");
    auto key = own.finish({data, size});
    if (key && (size != crypto::SPAKE2_MESSAGE_LEN || data[0] != crypto::SPAKE2_SIDE_SYMMETRIC)) std::abort();
    return 0;
}
