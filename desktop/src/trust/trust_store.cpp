#include "trust/trust_store.hpp"

#include <algorithm>
#include <cerrno>

namespace desktop::trust {
namespace {

std::optional<Key32> parse_key(std::string_view hex) {
    if (hex.size() != 64) return std::nullopt;
    auto bytes = transfer::hex_decode(hex);
    if (!bytes) return std::nullopt;
    Key32 key{};
    std::copy(bytes->begin(), bytes->end(), key.begin());
    return key;
}

}  // namespace

std::map<std::string, Key32> parse_trust_lines(std::string_view text) {
    std::map<std::string, Key32> keys;
    for (auto raw : transfer::split_lines(text)) {
        const auto line = transfer::trim(raw);
        if (line.empty()) continue;
        const auto first = line.find(' ');
        if (first == std::string_view::npos) continue;
        // The usual form: the id holds no space, the key follows the first one.
        if (auto key = parse_key(transfer::trim(line.substr(first + 1)))) {
            keys[std::string(line.substr(0, first))] = *key;
            continue;
        }
        // An id that holds spaces ("Bob's Mac"): the key follows the last space,
        // since a key never holds one.
        const auto last = line.rfind(' ');
        if (last == first) continue;
        if (auto key = parse_key(transfer::trim(line.substr(last + 1)))) {
            keys[std::string(line.substr(0, last))] = *key;
        }
    }
    return keys;
}

tl::expected<TrustStore, TrustError> load_trust_store(const std::filesystem::path& path) {
    TrustStore store{path, {}};
    auto text = transfer::read_text_file(path);
    if (!text) {
        if (text.error().kind() == transfer::IoErrorKind::Os && text.error().code() == ENOENT) return store;
        return tl::unexpected(TrustError(TrustErrorKind::Read, text.error()));
    }
    store.keys = parse_trust_lines(*text);
    return store;
}

std::string format_trust_store(const TrustStore& store) {
    std::string out;
    for (const auto& [id, key] : store.keys) {
        if (id.find('\n') != std::string::npos) continue;
        out += id;
        out += ' ';
        out += transfer::hex_encode(key);
        out += '\n';
    }
    return out;
}

tl::expected<void, TrustError> save_trust_store(const TrustStore& store) {
    if (auto r = transfer::write_replacing(store.path, format_trust_store(store)); !r) {
        return tl::unexpected(TrustError(TrustErrorKind::Write, r.error()));
    }
    return {};
}

}  // namespace desktop::trust
