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

}  // namespace core::wire
