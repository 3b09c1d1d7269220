/*
 * Walks the string one sequence at a time. Each lead byte fixes the sequence length and the
 * allowed range of the second byte, and any further bytes must be plain continuation bytes. The
 * walk stops with false at the first bad byte; an empty string is valid.
 */
#include "wire/utf8.hpp"

#include <cstddef>

namespace core::wire {

bool is_valid_utf8(std::string_view s) noexcept {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const std::size_t n = s.size();
    std::size_t i = 0;
    while (i < n) {
        const unsigned char c = p[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t len;
        unsigned char lo = 0x80, hi = 0xbf;  // allowed range of the second byte
        // 0xc0 and 0xc1 are left out because they could only begin overlong two-byte forms. Lead
        // bytes above 0xf4 and stray continuation bytes fall through to the refusal.
        if (c >= 0xc2 && c <= 0xdf) {
            len = 2;
        } else if (c >= 0xe0 && c <= 0xef) {
            len = 3;
            if (c == 0xe0) lo = 0xa0;        // no overlong forms
            else if (c == 0xed) hi = 0x9f;   // no surrogates
        } else if (c >= 0xf0 && c <= 0xf4) {
            len = 4;
            if (c == 0xf0) lo = 0x90;        // no overlong forms
            else if (c == 0xf4) hi = 0x8f;   // nothing above U+10FFFF
        } else {
            return false;
        }
        // Checked before any continuation byte is read, so a sequence cut off at the end is
        // refused without reading past the string.
        if (n - i < len) return false;
        // Only the second byte's range is narrowed per lead byte; later bytes just need the
        // 10xxxxxx pattern.
        if (p[i + 1] < lo || p[i + 1] > hi) return false;
        for (std::size_t k = 2; k < len; ++k) {
            if ((p[i + k] & 0xc0) != 0x80) return false;
        }
        i += len;
    }
    return true;
}

}  // namespace core::wire
