// Buffers of megabytes (a screenshot's pixels, the frame that carries them).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace core::wire {

// From this size on, a buffer asks for huge pages.
inline constexpr std::size_t LARGE_BUFFER = std::size_t{4} << 20;

// Reserves room for `n` bytes in `buffer`, keeping its content. A fresh buffer of
// LARGE_BUFFER or more asks the kernel to back it with huge pages, so that filling it
// takes a few page faults instead of one per 4 KiB: for 16 MB that is 4096 faults,
// which on a busy virtual machine cost more than a hundred milliseconds, several
// times the work done with the bytes. Costs at most one huge page of extra memory.
void reserve_large(std::vector<std::uint8_t>& buffer, std::size_t n);

// Makes the allocator give every allocation of LARGE_BUFFER or more a mapping of its
// own, handed back to the system when freed, and page-aligned so that huge pages
// fit. By default the allocator raises that threshold after the first large buffer is
// freed and serves later ones from its heaps, which keep the memory: each picture a
// node handled left its 16 MB copies resident. Call once at start, before threads.
void map_large_buffers_apart();

}  // namespace core::wire
