// Big-endian reading and writing shared by the sync-message and file-message codecs.
#pragma once

#include <cstdint>
#include <limits>
#include <span>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "wire/frame_error.hpp"

namespace core::wire {

// The high byte goes first, so 0x1234 is appended as 0x12 then 0x34.
inline void put_u16(std::vector<std::uint8_t>& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}

inline void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    // Shifts of 24, 16, 8 and 0 emit the four bytes most significant first.
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
}

inline void put_u64(std::vector<std::uint8_t>& out, std::uint64_t v) {
    for (int s = 56; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
}

inline void put_bytes(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> b) {
    out.insert(out.end(), b.begin(), b.end());
}

inline void put_bytes(std::vector<std::uint8_t>& out, std::string_view s) {
    out.insert(out.end(), s.begin(), s.end());
}

// A string behind a 16-bit length; one that the length cannot express is refused.
inline tl::expected<void, FrameError> put_str16(std::vector<std::uint8_t>& out, std::string_view s) {
    // The length is checked as size_t before narrowing. A 65536-byte string is therefore refused,
    // with 65536 as the FieldTooLong value, instead of being written with a wrapped length of 0.
    // Nothing is appended on failure.
    if (s.size() > std::numeric_limits<std::uint16_t>::max()) {
        return tl::unexpected(FrameError{FrameErrorKind::FieldTooLong, s.size()});
    }
    put_u16(out, static_cast<std::uint16_t>(s.size()));
    put_bytes(out, s);
    return {};
}

// The readers take a raw pointer and check nothing, so the caller must already have confirmed that
// 2, 4 or 8 bytes remain.
inline std::uint16_t get_u16(const std::uint8_t* p) noexcept {
    return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

inline std::uint32_t get_u32(const std::uint8_t* p) noexcept {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

inline std::uint64_t get_u64(const std::uint8_t* p) noexcept {
    std::uint64_t v = 0;
    // Each step shifts the value so far left by one byte and ORs in the next, so the first byte
    // ends up most significant.
    for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
    return v;
}

// Reinterprets the bytes as characters without copying or checking UTF-8. The view is valid only
// as long as the underlying bytes.
inline std::string_view as_text(std::span<const std::uint8_t> b) noexcept {
    return {reinterpret_cast<const char*>(b.data()), b.size()};
}

}  // namespace core::wire
