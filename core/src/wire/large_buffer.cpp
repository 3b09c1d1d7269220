#include "wire/large_buffer.hpp"

#include <malloc.h>
#include <sys/mman.h>

namespace core::wire {

void reserve_large(std::vector<std::uint8_t>& buffer, std::size_t n) {
    if (buffer.capacity() >= n) return;
    buffer.reserve(n);
    if (n < LARGE_BUFFER) return;
    // Only whole huge pages inside the buffer can be huge; the ends stay small pages.
    constexpr std::uintptr_t HUGE_PAGE = std::uintptr_t{2} << 20;
    const auto start = reinterpret_cast<std::uintptr_t>(buffer.data());
    const std::uintptr_t first = (start + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1);
    const std::uintptr_t last = (start + n) & ~(HUGE_PAGE - 1);
    // Advice only: where the kernel has no huge pages the buffer works as before.
    if (last > first) (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

void map_large_buffers_apart() { (void)::mallopt(M_MMAP_THRESHOLD, static_cast<int>(LARGE_BUFFER)); }

}  // namespace core::wire
