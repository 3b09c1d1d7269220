// Image pieces from arbitrary bytes: records of a u16 length and a sync message, each
// decoded and, when it is an image piece, given to one assembly with small limits
// (the next byte moves the clock). Never a crash; a finished image is always a
// well-formed image/x-tallowmere-rgba clip within the limits.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "message/image_parts.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace message = core::message;
    message::ImageLimits limits;
    limits.max_side = 64;
    limits.max_bytes = 4 * 32 * 32;
    limits.max_time = std::chrono::seconds(10);
    message::ImageAssembly assembly(limits);
    auto now = message::ImageAssembly::Clock::time_point{};
    std::size_t at = 0;
    while (size - at >= 3) {
        const std::size_t n = std::size_t{data[at]} << 8 | data[at + 1];
        now += std::chrono::seconds(data[at + 2] & 3);
        at += 3;
        const std::size_t take = n < size - at ? n : size - at;
        auto decoded = message::decode({data + at, take});
        at += take;
        if (!decoded) continue;
        const auto* ext = std::get_if<message::Extension>(&*decoded);
        const auto* part = ext ? std::get_if<message::ImagePart>(ext) : nullptr;
        if (!part) {
            assembly.abandon();
            continue;
        }
        (void)assembly.expire(now);
        auto got = assembly.add(*part, now);
        if (!got || !*got) continue;
        const auto rgba = message::parse_rgba((*got)->data);
        if (!rgba || rgba->width == 0 || rgba->height == 0 || rgba->width > limits.max_side ||
            rgba->height > limits.max_side || rgba->pixels.size() > limits.max_bytes)
            std::abort();
        if (assembly.busy()) std::abort();
    }
    return 0;
}
