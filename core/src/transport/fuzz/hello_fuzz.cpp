// Hello::decode on arbitrary bytes: a Handshake error or a hello, never a crash; a
// decoded hello re-encodes to exactly the input, since nothing may follow the key.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstdlib>

#include "transport/hello.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace transport = core::transport;
    auto hello = transport::Hello::decode({data, size});
    if (!hello) {
        if (hello.error().kind() != transport::TransportErrorKind::Handshake) std::abort();
        return 0;
    }
    auto encoded = transport::Hello::encode(hello->device_id, hello->public_key);
    if (!encoded || encoded->size() != size || !std::equal(encoded->begin(), encoded->end(), data)) std::abort();
    return 0;
}
