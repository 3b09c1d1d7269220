/*
 * Converts Latin-1 to UTF-8 and back, one character at a time.
 */
#include "clipboard/text_forms.hpp"

namespace desktop::clipboard::detail {

std::string latin1_to_utf8(const std::uint8_t* p, std::size_t n) {
    std::string out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint8_t c = p[i];
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else {
            // Bytes 0x80–0xff take two bytes: 0xe9 gives 0xc3 0xa9.
            out.push_back(static_cast<char>(0xc0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
        }
    }
    return out;
}

Bytes utf8_to_latin1(const Bytes& s) {
    Bytes out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        const std::uint8_t c = s[i];
        // Length comes from the lead byte; stray continuation bytes and 0xf8–0xff count as one
        // byte and become '?'.
        std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 1;
        if (i + len > s.size()) len = 1;
        std::uint32_t cp = c;
        if (len == 2) cp = ((c & 0x1fu) << 6) | (s[i + 1] & 0x3fu);
        // Only two-byte forms up to 0xff survive: 0xc3 0xa9 gives 0xe9, while 0xc4 0x80 gives '?'.
        out.push_back(len == 1 && c < 0x80 ? c : (len == 2 && cp <= 0xff) ? static_cast<std::uint8_t>(cp) : '?');
        i += len;
    }
    return out;
}

}  // namespace desktop::clipboard::detail
