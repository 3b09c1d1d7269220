// A second start's handover bytes as the first instance reads them from its socket.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "single_instance.hpp"
#include "state.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    if (auto h = ui::app::decode_handover(bytes)) {
        if (ui::app::decode_handover(ui::app::encode_handover(*h)) != h) __builtin_trap();
        if (auto path = ui::app::find_send_arg(h->args)) (void)ui::app::resolve_against(*path, h->cwd);
    }
    return 0;
}
