// SyncMessage decoding on arbitrary bytes: an error or a message, never a crash; and a
// decoded message must encode and decode back to an equal message, whose encoding is
// then stable.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "message/message.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace message = core::message;
    auto decoded = message::decode({data, size});
    if (!decoded) return 0;
    auto encoded = message::encode(*decoded);
    // Every field of a decoded message came from a length the wire could express.
    if (!encoded) std::abort();
    auto again = message::decode(*encoded);
    if (!again || !(*again == *decoded)) std::abort();
    auto encoded_again = message::encode(*again);
    if (!encoded_again || *encoded_again != *encoded) std::abort();
    return 0;
}
