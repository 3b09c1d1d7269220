// Any bytes as the `peers` file: parsing never fails, and what it yields is written
// back and read again unchanged.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "node/peers_store.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    desktop::node::PeersStore store{"peers", desktop::node::parse_peers_lines(text)};
    if (desktop::node::parse_peers_lines(desktop::node::format_peers(store)) != store.entries) std::abort();
    return 0;
}
