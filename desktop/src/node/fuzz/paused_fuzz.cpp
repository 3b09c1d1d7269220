// Any bytes as the `paused` file: parsing never fails, and what it yields is
// written back and read again unchanged.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "node/paused.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    desktop::node::PausedStore store{"paused", desktop::node::parse_paused_lines(text)};
    if (desktop::node::parse_paused_lines(desktop::node::format_paused(store)) != store.ids) std::abort();
    return 0;
}
