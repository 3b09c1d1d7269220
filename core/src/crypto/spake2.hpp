// Symmetric SPAKE2 over the prime-order subgroup of Ed25519: both sides run the
// same steps and obtain the same 32-byte key exactly when they used the same
// password. The group arithmetic is libsodium's; the scalars and the secret state
// are wiped when the exchange object goes away.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "crypto/crypto.hpp"

namespace core::crypto {

inline constexpr std::uint8_t SPAKE2_SIDE_SYMMETRIC = 0x53;  // 'S'
inline constexpr std::size_t SPAKE2_MESSAGE_LEN = 33;

using Spake2Message = std::array<std::uint8_t, SPAKE2_MESSAGE_LEN>;

// The blinding element of the symmetric side, compressed. It comes from hashing a
// fixed seed to the group, so nobody knows its discrete logarithm, and every device
// must use exactly this value.
extern const Key32 SPAKE2_BLINDING_ELEMENT;

class Spake2 {
public:
    // A fresh exchange with a secret scalar from the system random source.
    static Spake2 start(std::string_view password, std::string_view identity);
    // The same with a given secret scalar (32 bytes, little-endian, below the group
    // order); used to reproduce known answers.
    static Spake2 start_with_scalar(std::string_view password, std::string_view identity,
                                    const Key32& scalar_le);

    // The own pairing message: the side byte, then the own element.
    const Spake2Message& message() const noexcept { return message_; }
    // The password scalar w, little-endian.
    const SecretKey& password_scalar() const noexcept { return w_; }

    // The shared key, or nothing when the peer's message is not 33 bytes, has the
    // wrong side byte, or does not hold a valid element of the main subgroup.
    std::optional<SecretKey> finish(ByteView peer_message) const;

private:
    Spake2() = default;

    SecretKey x_;
    SecretKey w_;
    Digest password_hash_{};
    Digest identity_hash_{};
    Spake2Message message_{};
};

}  // namespace core::crypto
