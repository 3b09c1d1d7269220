// Any bytes as the `receive-prefs` file: parsing never fails, and what it yields
// is written back and read again unchanged.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "transfer/transfers.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    desktop::transfer::ReceivePrefs prefs{"receive-prefs", desktop::transfer::parse_receive_prefs_lines(text)};
    if (desktop::transfer::parse_receive_prefs_lines(desktop::transfer::format_receive_prefs(prefs)) != prefs.modes) {
        std::abort();
    }
    return 0;
}
