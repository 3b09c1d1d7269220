#include "trust/trust_store.hpp"

#include <algorithm>
#include <cerrno>

#include "crypto/crypto.hpp"

namespace desktop::trust {
namespace {

std::optional<Key32> parse_key(std::string_view hex) {
    if (hex.size() != 64) return std::nullopt;
    auto bytes = base::hex_decode(hex);
    if (!bytes) return std::nullopt;
    Key32 key{};
    std::copy(bytes->begin(), bytes->end(), key.begin());
    return key;
}

// A full store is a small file: one line per device, its id, a space, 64 digits and
// a line feed. Loading it can never hit the reader's limit.
static_assert(MAX_TRUSTED_DEVICES * (MAX_DEVICE_ID_BYTES + 66) <= base::MAX_STATE_FILE / 32);

}  // namespace

std::string refusal_reason(EntryRefusal why) {
    switch (why) {
        case EntryRefusal::IdNotStorable: return "the id is empty, has white space at an end or holds a control character";
        case EntryRefusal::IdTooLong: return "the id is longer than " + std::to_string(MAX_DEVICE_ID_BYTES) + " bytes";
        case EntryRefusal::LowOrderKey: return "the key has low order";
        case EntryRefusal::StoreFull: return "the trust store already holds " + std::to_string(MAX_TRUSTED_DEVICES) + " devices";
    }
    return "refused";
}

std::optional<EntryRefusal> refuse_entry(const TrustStore& store, std::string_view id, const Key32& key) {
    // The load trims each line and splits at a space, so an id that trimming would
    // change, or one spanning lines, could be read back as another device.
    if (id.empty() || !base::is_one_line_text(id) || base::trim(id) != id) return EntryRefusal::IdNotStorable;
    if (id.size() > MAX_DEVICE_ID_BYTES) return EntryRefusal::IdTooLong;
    if (core::crypto::has_low_order(key)) return EntryRefusal::LowOrderKey;
    if (store.keys.size() >= MAX_TRUSTED_DEVICES && store.keys.count(std::string(id)) == 0) {
        return EntryRefusal::StoreFull;
    }
    return std::nullopt;
}

std::string shown_id(std::string_view id) { return base::visible_text(id, SHOWN_ID_CHARS); }

std::map<std::string, Key32> parse_trust_lines(std::string_view text) {
    std::map<std::string, Key32> keys;
    for (auto raw : base::split_lines(text)) {
        const auto line = base::trim(raw);
        if (line.empty()) continue;
        const auto first = line.find(' ');
        if (first == std::string_view::npos) continue;
        // The usual form: the id holds no space, the key follows the first one.
        if (auto key = parse_key(base::trim(line.substr(first + 1)))) {
            keys[std::string(line.substr(0, first))] = *key;
            continue;
        }
        // An id that holds spaces ("Bob's Mac"): the key follows the last space,
        // since a key never holds one.
        const auto last = line.rfind(' ');
        if (last == first) continue;
        if (auto key = parse_key(base::trim(line.substr(last + 1)))) {
            keys[std::string(line.substr(0, last))] = *key;
        }
    }
    return keys;
}

tl::expected<TrustStore, TrustError> load_trust_store(const std::filesystem::path& path) {
    TrustStore store{path, {}};
    auto text = base::read_text_file(path);
    if (!text) {
        if (text.error().kind() == base::IoErrorKind::Os && text.error().code() == ENOENT) return store;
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
        out += base::hex_encode(key);
        out += '\n';
    }
    return out;
}

tl::expected<void, TrustError> save_trust_store(const TrustStore& store) {
    if (auto r = base::write_replacing(store.path, format_trust_store(store)); !r) {
        return tl::unexpected(TrustError(TrustErrorKind::Write, r.error()));
    }
    return {};
}

}  // namespace desktop::trust
