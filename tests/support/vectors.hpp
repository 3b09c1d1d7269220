// Known-answer vectors kept as data files under tests/data.
#pragma once

#include <array>
#include <cstdint>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace testsupport {

// Opens `name` inside the directory the build passes in as MF_TEST_DATA; a missing file throws
// rather than giving an empty document, and malformed JSON throws from the parser.
inline nlohmann::json load_json(const std::string& name) {
    std::ifstream in(std::string(MF_TEST_DATA) + "/" + name);
    if (!in) throw std::runtime_error("missing test data " + name);
    return nlohmann::json::parse(in);
}

// Two hex digits make one byte, so "0aff" gives {0x0a, 0xff}; an odd length throws.
inline std::vector<std::uint8_t> unhex(const std::string& s) {
    if (s.size() % 2) throw std::runtime_error("odd hex length");
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i < s.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
    return out;
}

// Decodes as unhex does, but the byte count must equal N exactly, e.g. 32 bytes (64 hex digits)
// for an X25519 u-coordinate.
template <std::size_t N>
std::array<std::uint8_t, N> unhex_array(const std::string& s) {
    auto v = unhex(s);
    if (v.size() != N) throw std::runtime_error("hex of wrong length: " + s);
    std::array<std::uint8_t, N> a{};
    std::copy(v.begin(), v.end(), a.begin());
    return a;
}

struct NamedPoint {
    std::string name;
    std::array<std::uint8_t, 32> u;
};

// Every encoding of an X25519 point of small order (x25519-low-order.json).
inline std::vector<NamedPoint> low_order_points() {
    // Each entry of the file's "points" array needs a "name" string and a 64-digit "u" string, or
    // json access or unhex_array throws.
    std::vector<NamedPoint> out;
    const auto doc = load_json("x25519-low-order.json");
    for (const auto& p : doc["points"]) {
        out.push_back({p["name"].get<std::string>(), unhex_array<32>(p["u"].get<std::string>())});
    }
    return out;
}

}  // namespace testsupport
