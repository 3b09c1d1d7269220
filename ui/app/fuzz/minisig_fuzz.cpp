// A package signature from the server, checked against the built-in key; the data
// is the input's first 64 bytes, the signature text the rest.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "minisign.hpp"
#include "updater.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const auto key = ui::app::parse_minisign_key(ui::app::built_in_updater_settings().public_key);
    if (!key) __builtin_trap();
    std::size_t split = size < 64 ? size : 64;
    std::span<const std::uint8_t> payload(data, split);
    std::string_view sig(reinterpret_cast<const char*>(data + split), size - split);
    // No input forges a signature of the built-in key, whose secret nobody holds.
    if (ui::app::verify_minisign(*key, sig, payload)) __builtin_trap();
    if (ui::app::verify_trusted_comment(*key, sig)) __builtin_trap();
    (void)ui::app::parse_minisign_key(sig);
    return 0;
}
