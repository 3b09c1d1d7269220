/*
 * Parses minisign public keys and signature files and checks them with libsodium's Ed25519
 * verification. Both verify functions go through parse_signature, which checks the four-line
 * layout, decodes the base64 lines and reads the algorithm tag and key id. verify_minisign then
 * checks the file signature over the data, or over its BLAKE2b digest when prehashed, and also the
 * trusted-comment signature, returning the comment only when both pass; verify_trusted_comment
 * checks the comment alone.
 */
#include "minisign.hpp"

#include <cstring>
#include <vector>

#include <sodium.h>

namespace ui::app {

namespace {

// Splits on '\n' and drops one trailing '\r' per line so CRLF text parses; inner empty lines stay,
// so "a\n\nb" gives "a", "", "b", while a final newline adds no empty line.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> out;
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        out.push_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return out;
}

// The output is sized to the input length, which base64 never exceeds; any decode failure,
// including whitespace since none is allowed, gives an empty vector that the callers' size checks
// reject.
std::vector<std::uint8_t> base64(std::string_view s) {
    std::vector<std::uint8_t> out(s.size());
    std::size_t n = 0;
    if (sodium_base642bin(out.data(), out.size(), s.data(), s.size(), nullptr, &n, nullptr,
                          sodium_base64_VARIANT_ORIGINAL) != 0)
        return {};
    out.resize(n);
    return out;
}

// sodium_init runs once; the function-local static makes the first call safe across threads.
bool sodium_ready() {
    static const bool ok = sodium_init() >= 0;
    return ok;
}

constexpr std::string_view TRUSTED = "trusted comment: ";

}  // namespace

std::string MinisignError::message() const {
    switch (kind_) {
        case MinisignErrorKind::MalformedKey:
            return "the update key is malformed";
        case MinisignErrorKind::MalformedSignature:
            return "the update signature is malformed";
        case MinisignErrorKind::UnknownAlgorithm:
            return "the update signature uses an unknown algorithm";
        case MinisignErrorKind::KeyMismatch:
            return "the update was signed with another key";
        case MinisignErrorKind::BadSignature:
            return "the update signature does not match";
    }
    return {};
}

tl::expected<MinisignKey, MinisignError> parse_minisign_key(std::string_view text) {
    std::vector<std::string_view> lines = split_lines(text);
    std::string_view line;
    for (auto l : lines) {
        // Takes the first line that is neither empty nor an untrusted comment; with none, `line`
        // stays empty and decodes to nothing, which is rejected.
        if (!l.empty() && !l.starts_with("untrusted comment:")) {
            line = l;
            break;
        }
    }
    std::vector<std::uint8_t> raw = base64(line);
    // 42 bytes are the 2-byte "Ed" tag, an 8-byte key id and a 32-byte public key.
    if (raw.size() != 42 || std::memcmp(raw.data(), "Ed", 2) != 0)
        return tl::unexpected(MinisignError(MinisignErrorKind::MalformedKey));
    MinisignKey key;
    std::memcpy(key.key_id.data(), raw.data() + 2, 8);
    std::memcpy(key.public_key.data(), raw.data() + 10, 32);
    return key;
}

namespace {

// A .minisig file taken apart; `file_signature` is the 64-byte signature of the
// file (or of its digest when `prehashed`).
struct ParsedSignature {
    bool prehashed = false;
    std::vector<std::uint8_t> file_signature;
    std::string_view comment;
    std::vector<std::uint8_t> comment_signature;
};

tl::expected<ParsedSignature, MinisignError> parse_signature(const MinisignKey& key, std::string_view signature) {
    // A libsodium that failed to initialize is reported as a bad signature.
    if (!sodium_ready()) return tl::unexpected(MinisignError(MinisignErrorKind::BadSignature));
    std::vector<std::string_view> lines = split_lines(signature);
    if (lines.size() < 4 || !lines[0].starts_with("untrusted comment:") || !lines[2].starts_with(TRUSTED))
        return tl::unexpected(MinisignError(MinisignErrorKind::MalformedSignature));
    std::vector<std::uint8_t> sig = base64(lines[1]);
    std::vector<std::uint8_t> global = base64(lines[3]);
    // 74 bytes are a 2-byte tag, an 8-byte key id and a 64-byte signature.
    if (sig.size() != 74 || global.size() != 64)
        return tl::unexpected(MinisignError(MinisignErrorKind::MalformedSignature));
    ParsedSignature out;
    if (std::memcmp(sig.data(), "ED", 2) == 0)
        out.prehashed = true;
    else if (std::memcmp(sig.data(), "Ed", 2) == 0)
        out.prehashed = false;
    else
        return tl::unexpected(MinisignError(MinisignErrorKind::UnknownAlgorithm));
    // The key id is compared before any cryptography, so a signature by another key reports
    // KeyMismatch.
    if (std::memcmp(sig.data() + 2, key.key_id.data(), 8) != 0)
        return tl::unexpected(MinisignError(MinisignErrorKind::KeyMismatch));
    out.file_signature.assign(sig.begin() + 10, sig.end());
    // A view into the caller's signature text, valid only as long as that text.
    out.comment = lines[2].substr(TRUSTED.size());
    out.comment_signature = std::move(global);
    return out;
}

bool comment_verifies(const MinisignKey& key, const ParsedSignature& p) {
    // The global signature covers the file signature bytes followed by the comment text, which
    // ties the comment to this signature.
    std::vector<std::uint8_t> signed_comment(p.file_signature);
    signed_comment.insert(signed_comment.end(), p.comment.begin(), p.comment.end());
    return crypto_sign_verify_detached(p.comment_signature.data(), signed_comment.data(), signed_comment.size(),
                                       key.public_key.data()) == 0;
}

}  // namespace

tl::expected<std::string, MinisignError> verify_minisign(const MinisignKey& key, std::string_view signature,
                                                         std::span<const std::uint8_t> data) {
    auto p = parse_signature(key, signature);
    if (!p) return tl::unexpected(p.error());
    const std::uint8_t* s = p->file_signature.data();
    int rc;
    if (p->prehashed) {
        // An unkeyed 64-byte BLAKE2b digest of the data, signed in place of the data when
        // prehashed.
        std::array<std::uint8_t, crypto_generichash_BYTES_MAX> h{};
        crypto_generichash(h.data(), h.size(), data.data(), data.size(), nullptr, 0);
        rc = crypto_sign_verify_detached(s, h.data(), h.size(), key.public_key.data());
    } else {
        rc = crypto_sign_verify_detached(s, data.data(), data.size(), key.public_key.data());
    }
    // The comment is checked only if the file signature passed; either failure is BadSignature,
    // and the comment is copied out of the caller's text.
    if (rc != 0 || !comment_verifies(key, *p)) return tl::unexpected(MinisignError(MinisignErrorKind::BadSignature));
    return std::string(p->comment);
}

tl::expected<std::string, MinisignError> verify_trusted_comment(const MinisignKey& key, std::string_view signature) {
    auto p = parse_signature(key, signature);
    if (!p) return tl::unexpected(p.error());
    if (!comment_verifies(key, *p)) return tl::unexpected(MinisignError(MinisignErrorKind::BadSignature));
    return std::string(p->comment);
}

}  // namespace ui::app
