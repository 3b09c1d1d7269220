/*
 * Runs one side of a symmetric SPAKE2 exchange on Ed25519 through libsodium. start draws a random
 * secret scalar x and hands it to start_with_scalar. start_with_scalar derives the password scalar
 * w by HKDF, hashes the password and the identity, and builds the message: the side byte, then x·B
 * + w·S. finish takes the peer's element Y, removes the blinding to get Y − w·S, and multiplies by
 * x. It then hashes the two hashes, both elements in a fixed order and the shared point into the
 * key.
 */
#include "crypto/spake2.hpp"

#include <algorithm>
#include <stdexcept>

#include <sodium.h>

namespace core::crypto {
namespace {

// The function-local static calls sodium_init once per process, with thread-safe initialisation;
// only a negative result is a failure, so an already initialised library passes.
void ensure_sodium() {
    static const int rc = sodium_init();
    if (rc < 0) throw std::logic_error("libsodium failed to initialise");
}

[[noreturn]] void fault(const char* what) { throw std::logic_error(what); }

// The 48 HKDF bytes are a big-endian number; libsodium reduces 64 little-endian bytes.
SecretKey derive_password_scalar(std::string_view password) {
    Secret<48> okm;
    if (!hkdf_sha256({}, as_bytes(password), "SPAKE2 pw", {okm.data(), okm.size()})) {
        fault("HKDF expansion of the password cannot fail");
    }
    Secret<64> wide;
    // Reversing puts the big-endian 48 bytes into the low 48 bytes of the 64-byte little-endian
    // buffer that the reduction reads.
    std::reverse_copy(okm.data(), okm.data() + okm.size(), wide.data());
    SecretKey w;
    crypto_core_ed25519_scalar_reduce(w.data(), wide.data());
    return w;
}

}  // namespace

// Hashed to the curve from the seed "symmetric"; the same constant as every other
// device's.
const Key32 SPAKE2_BLINDING_ELEMENT = {
    0x6f, 0x00, 0xda, 0xe8, 0x7c, 0x1b, 0xe1, 0xa7, 0x3b, 0x59, 0x22, 0xef, 0x43, 0x1c, 0xd8, 0xf5,
    0x78, 0x79, 0x56, 0x9c, 0x22, 0x2d, 0x22, 0xb1, 0xcd, 0x71, 0xe8, 0x54, 0x6a, 0xb8, 0xe6, 0xf1,
};

Spake2 Spake2::start(std::string_view password, std::string_view identity) {
    ensure_sodium();
    Secret<64> wide;
    random_bytes({wide.data(), wide.size()});
    Key32 x{};
    // Reducing 64 random bytes modulo the group order gives a scalar below the order with
    // negligible bias.
    crypto_core_ed25519_scalar_reduce(x.data(), wide.data());
    Spake2 s = start_with_scalar(password, identity, x);
    wipe(x.data(), x.size());
    return s;
}

Spake2 Spake2::start_with_scalar(std::string_view password, std::string_view identity,
                                 const Key32& scalar_le) {
    ensure_sodium();
    Spake2 s;
    s.x_ = SecretKey{scalar_le};
    s.w_ = derive_password_scalar(password);
    s.password_hash_ = sha256(as_bytes(password));
    s.identity_hash_ = sha256(as_bytes(identity));

    Secret<32> xb;
    Secret<32> ws;
    // The noclamp multiplications return nonzero when the scalar is zero or the product is the
    // identity, and no usable message can be built then.
    if (crypto_scalarmult_ed25519_base_noclamp(xb.data(), s.x_.data()) != 0) fault("SPAKE2 secret scalar is zero");
    if (crypto_scalarmult_ed25519_noclamp(ws.data(), s.w_.data(), SPAKE2_BLINDING_ELEMENT.data()) != 0) {
        fault("SPAKE2 password scalar is zero");
    }
    s.message_[0] = SPAKE2_SIDE_SYMMETRIC;
    if (crypto_core_ed25519_add(s.message_.data() + 1, xb.data(), ws.data()) != 0) fault("SPAKE2 element");
    return s;
}

std::optional<SecretKey> Spake2::finish(ByteView peer_message) const {
    if (peer_message.size() != SPAKE2_MESSAGE_LEN || peer_message[0] != SPAKE2_SIDE_SYMMETRIC) return std::nullopt;
    const std::uint8_t* y = peer_message.data() + 1;
    // On the curve, canonical, in the main subgroup and not of small order.
    if (crypto_core_ed25519_is_valid_point(y) != 1) return std::nullopt;

    Secret<32> ws;
    Secret<32> unblinded;
    Secret<32> k;
    if (crypto_scalarmult_ed25519_noclamp(ws.data(), w_.data(), SPAKE2_BLINDING_ELEMENT.data()) != 0) {
        return std::nullopt;
    }
    if (crypto_core_ed25519_sub(unblinded.data(), y, ws.data()) != 0) return std::nullopt;
    // Fails when Y − w·S is the identity, which an honest peer never produces.
    if (crypto_scalarmult_ed25519_noclamp(k.data(), x_.data(), unblinded.data()) != 0) return std::nullopt;

    const std::uint8_t* own = message_.data() + 1;
    // own_first holds when Y is not below the own element, so the smaller element is always hashed
    // first and both sides hash the same transcript.
    const bool own_first = !std::lexicographical_compare(y, y + 32, own, own + 32);
    Sha256 h;
    h.update(password_hash_);
    h.update(identity_hash_);
    h.update({own_first ? own : y, 32});
    h.update({own_first ? y : own, 32});
    h.update(k.view());
    return SecretKey{h.finish()};
}

}  // namespace core::crypto
