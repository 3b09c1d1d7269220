// Verification of minisign signatures (legacy "Ed" over the file, and the default
// prehashed "ED" over its BLAKE2b-512 digest), including the signed trusted comment.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace ui::app {

enum class MinisignErrorKind {
    MalformedKey,
    MalformedSignature,
    UnknownAlgorithm,
    KeyMismatch,   // signed with another key
    BadSignature,  // the file or the trusted comment does not match
};

class MinisignError {
public:
    explicit MinisignError(MinisignErrorKind kind) noexcept : kind_(kind) {}
    MinisignErrorKind kind() const noexcept { return kind_; }
    std::string message() const;
    bool operator==(const MinisignError&) const = default;

private:
    MinisignErrorKind kind_;
};

struct MinisignKey {
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 32> public_key{};
};

// `text` is the key's base64 line alone, or a whole public-key file (comment line,
// then the base64 line).
tl::expected<MinisignKey, MinisignError> parse_minisign_key(std::string_view text);

// `signature` is the text of a .minisig file. Returns the trusted comment.
tl::expected<std::string, MinisignError> verify_minisign(const MinisignKey& key, std::string_view signature,
                                                         std::span<const std::uint8_t> data);

// Verifies only the signature over the trusted comment, and returns the comment.
// That signature also covers the file's signature, so the comment is known to be
// the signer's word on the one file that verify_minisign will accept with this
// text; the file itself is not looked at.
tl::expected<std::string, MinisignError> verify_trusted_comment(const MinisignKey& key, std::string_view signature);

}  // namespace ui::app
