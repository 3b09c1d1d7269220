// Handing freed heap memory back to the system.
#pragma once

#include <malloc.h>

namespace desktop::base {

// Returns the free memory at the top of glibc's heaps to the system. Under a
// sanitizer the allocator is the sanitizer's own and glibc's heaps were never set
// up, so there is nothing to trim and the call would read them uninitialised.
inline void trim_heap() noexcept {
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    (void)::malloc_trim(0);
#endif
}

}  // namespace desktop::base
