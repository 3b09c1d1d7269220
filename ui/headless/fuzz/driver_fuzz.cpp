// One request line from standard input, as a hostile driver might write it: the
// line parser, the argument readers and the pasteboard requests (base64, images)
// must answer every line with one JSON line and never crash.
#include <cstdint>
#include <cstdio>
#include <string_view>

#include "driver.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static std::FILE* sink = std::fopen("/dev/null", "w");
    static ui::headless::Output out(sink);
    desktop::clipboard::MemoryClipboard clipboard;
    ui::headless::Driver driver(
        out,
        [](const ui::commands::Call& call, ui::commands::Reply reply) {
            auto s = ui::commands::string_arg(call, "deviceId");
            auto n = ui::commands::u64_arg(call, "id");
            reply(s ? ui::commands::Answer(ui::commands::Json(*s))
                    : n ? ui::commands::Answer(ui::commands::Json(*n)) : ui::commands::Answer(tl::unexpected(s.error())));
        },
        &clipboard, [] {});
    driver.handle_line(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
