// Cryptographic vocabulary shared by every device: the identity key pair, payload
// sealing, key derivation, digests and the short authentication code.
//
// This unit (crypto.cpp) is the only code in the tree that calls OpenSSL. Every
// function here is free of shared state and safe to call from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

namespace core::crypto {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;
using Key32 = std::array<std::uint8_t, 32>;
using Digest = std::array<std::uint8_t, 32>;

inline constexpr std::size_t NONCE_LEN = 12;
inline constexpr std::size_t TAG_LEN = 16;
// A sealed payload is always this much longer than its plaintext.
inline constexpr std::size_t SEAL_OVERHEAD = NONCE_LEN + TAG_LEN;

// Overwrites memory in a way the optimiser cannot drop.
void wipe(void* data, std::size_t len) noexcept;

// A fixed-size secret that wipes itself when it goes away. Copies are independent
// secrets with their own lifetime.
template <std::size_t N>
class Secret {
public:
    Secret() noexcept { bytes_.fill(0); }
    explicit Secret(const std::array<std::uint8_t, N>& bytes) noexcept : bytes_(bytes) {}
    Secret(const Secret&) = default;
    Secret& operator=(const Secret&) = default;
    ~Secret() { wipe(bytes_.data(), N); }

    std::uint8_t* data() noexcept { return bytes_.data(); }
    const std::uint8_t* data() const noexcept { return bytes_.data(); }
    static constexpr std::size_t size() noexcept { return N; }
    const std::array<std::uint8_t, N>& bytes() const noexcept { return bytes_; }
    std::span<const std::uint8_t, N> view() const noexcept { return bytes_; }
    bool operator==(const Secret&) const = default;

private:
    std::array<std::uint8_t, N> bytes_;
};

using SecretKey = Secret<32>;

enum class CryptoErrorKind {
    CiphertextTooShort,
    DecryptionFailed,
    HkdfExpansion,
    LowOrderPoint,  // the peer's X25519 key is of small order: the shared secret is all zero
};

class CryptoError {
public:
    explicit CryptoError(CryptoErrorKind kind) noexcept : kind_(kind) {}
    CryptoErrorKind kind() const noexcept { return kind_; }
    std::string message() const;
    bool operator==(const CryptoError&) const = default;

private:
    CryptoErrorKind kind_;
};

// The device's long-term X25519 key pair. `secret` is kept exactly as stored (not
// clamped); clamping is applied to a copy wherever the secret is used.
struct Identity {
    SecretKey secret;
    Key32 public_key{};

    static Identity from_secret(const Key32& secret);
};

// X25519 of a clamped copy of `scalar` with the u-coordinate `point` (RFC 7748). A
// point of small order gives the all-zero result, as the RFC defines it.
SecretKey x25519(const SecretKey& scalar, const Key32& point);

// True when `point` has small order (the neutral point, or a point of order 2, 4 or
// 8 on the curve or its twist, in any encoding): every clamped scalar then takes it
// to the all-zero secret, so whoever holds no secret at all knows the result. Such a
// key is never anyone's identity.
bool has_low_order(const Key32& point);

// Seals `plaintext` under `key` with a fresh random nonce: nonce ‖ ciphertext ‖ tag.
Bytes encrypt(const SecretKey& key, ByteView plaintext);
// The same, into `out` (resized; its capacity is reused across calls).
void encrypt_into(const SecretKey& key, ByteView plaintext, Bytes& out);
// Seals the concatenation of `parts` without first copying them into one buffer:
// the result is what `encrypt_into` gives for the joined bytes.
void encrypt_parts_into(const SecretKey& key, std::span<const ByteView> parts, Bytes& out);

tl::expected<Bytes, CryptoError> decrypt(const SecretKey& key, ByteView sealed);
// Opens into `out` (resized; capacity reused). On failure `out` holds no plaintext.
tl::expected<void, CryptoError> decrypt_into(const SecretKey& key, ByteView sealed, Bytes& out);
// Opens as decrypt_into does, in two steps, for a reader that lets the start of a
// message choose where the rest of it goes: the first head.size() plaintext bytes
// into `head`, then the rest into the memory `rest_for` gives for that many bytes
// (a span of exactly that size). The plaintext is authenticated only when this
// returns: `rest_for` may look at the head to choose, never act on it. A plaintext
// shorter than `head` is DecryptionFailed, with `rest_for` never called. On
// failure both pieces are wiped.
tl::expected<void, CryptoError> decrypt_split(const SecretKey& key, ByteView sealed, std::span<std::uint8_t> head,
                                              const std::function<std::span<std::uint8_t>(std::size_t)>& rest_for);

// Opens `sealed` where it lies: on success the plaintext is the returned part of
// `sealed` (after the nonce, before the tag), so a large frame needs no second
// buffer. On failure the part that held plaintext is wiped.
tl::expected<std::span<std::uint8_t>, CryptoError> decrypt_in_place(const SecretKey& key,
                                                                    std::span<std::uint8_t> sealed);

// The two keys concatenated, the smaller (as unsigned byte strings) first.
std::array<std::uint8_t, 64> ordered_keys(const Key32& a, const Key32& b);

// The six-digit short authentication code of two public keys.
std::string sas_code(const Key32& a, const Key32& b);

// The 32-byte session key two devices share, from their identity keys alone.
// LowOrderPoint when the X25519 result is all zero (RFC 7748 section 6.1): such a
// key would be known to anyone, so no session may run under it.
tl::expected<SecretKey, CryptoError> derive_session_key(const Identity& own, const Key32& peer_public);

// HKDF-SHA256 (extract then expand) into `out`.
tl::expected<void, CryptoError> hkdf_sha256(ByteView salt, ByteView ikm, std::string_view info,
                                            std::span<std::uint8_t> out);

Digest sha256(ByteView data);

// Incremental SHA-256 for data that arrives in pieces (files, clips built in parts).
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(Sha256&&) noexcept;
    Sha256& operator=(Sha256&&) noexcept;
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(ByteView data);
    Digest finish();

private:
    struct Impl;
    Impl* impl_;
};

// Fills `out` from the operating system's random source.
void random_bytes(std::span<std::uint8_t> out);

std::string to_hex(ByteView bytes);

inline ByteView as_bytes(std::string_view s) noexcept {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace core::crypto
