// Any bytes as the `trusted` file: parsing never fails, and what it yields is
// written back and read again unchanged. The same bytes as a device id: if the store
// takes the id in, its line reads back as that id and nothing else, even beside
// every id the parse gave.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "trust/trust_store.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    desktop::trust::TrustStore store{"trusted", desktop::trust::parse_trust_lines(text)};
    if (desktop::trust::parse_trust_lines(desktop::trust::format_trust_store(store)) != store.keys) std::abort();

    desktop::trust::Key32 key{};
    key.fill(0x11);
    const desktop::trust::TrustStore empty{"trusted", {}};
    if (!desktop::trust::refuse_entry(empty, text, key)) {
        store.keys[std::string(text)] = key;
        if (desktop::trust::parse_trust_lines(desktop::trust::format_trust_store(store)) != store.keys) std::abort();
    }
    return 0;
}
