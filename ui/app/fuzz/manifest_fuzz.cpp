// The update manifest as the server sends it, and the versions it carries.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "updater.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto m = ui::app::parse_manifest(text)) {
        auto v = ui::app::parse_version(m->version);
        if (!v) __builtin_trap();
        if (ui::app::compare_versions(*v, *v) != 0) __builtin_trap();
    }
    (void)ui::app::parse_version(text);
    return 0;
}
