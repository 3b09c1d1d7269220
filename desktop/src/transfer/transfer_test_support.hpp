// Test data for the transfer tests: reproducible file contents, their digests and
// transfer ids that are easy to tell apart.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/crypto.hpp"
#include "filetransfer/file_message.hpp"

namespace desktop::testing {

// `n` bytes that differ from byte to byte and from seed to seed.
inline std::string pattern(std::size_t n, unsigned seed = 7) {
    std::string s(n, '\0');
    std::uint32_t x = seed;
    for (auto& c : s) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 24);
    }
    return s;
}

inline core::filetransfer::Sha256Digest sha_of(std::string_view s) {
    const auto d = core::crypto::sha256(core::crypto::ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
    core::filetransfer::Sha256Digest out{};
    std::copy(d.begin(), d.end(), out.begin());
    return out;
}

inline std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

inline core::filetransfer::TransferId id_of(std::uint8_t b) {
    core::filetransfer::TransferId id{};
    id.fill(b);
    return id;
}

}  // namespace desktop::testing
