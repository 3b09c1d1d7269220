// Names offered by a peer: whatever the bytes, the name saved on disk is one plain
// component that a file system can hold, and its numbered forms stay so too.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "transfer/file_io.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string offered(reinterpret_cast<const char*>(data), size);
    const auto name = desktop::transfer::disk_name(offered);
    const auto numbered = desktop::transfer::numbered_name(name, 9999);
    for (const auto& n : {name, numbered}) {
        if (n.empty() || n == "." || n == ".." || n.find('/') != std::string::npos ||
            n.find('\0') != std::string::npos || n.size() > 255)
            std::abort();
    }
    (void)desktop::transfer::lossy_utf8(offered);
    return 0;
}
