// The PIN pairing exchange: SPAKE2 on the six-digit code, a pairing key derived from
// its result, and a swap of hellos sealed with that key. Its only result is the
// other device's hello, proven to come from a device that used the same code.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <tl/expected.hpp>

#include "crypto/crypto.hpp"
#include "transport/hello.hpp"
#include "transport/transport_error.hpp"

namespace core::transport {

inline constexpr std::string_view PAIR_IDENTITY = "morrowfeld/v1/pair";
inline constexpr std::string_view PAIR_KEY_INFO = "morrowfeld/v1/pair-key";

// Handshake texts raised here.
inline constexpr std::string_view SPAKE2_FAILED = "spake2 exchange failed";
inline constexpr std::string_view WRONG_PIN = "wrong PIN or man-in-the-middle";

// Largest frames of a pairing exchange: the side byte and one element; a sealed hello.
inline constexpr std::size_t MAX_PAIRING_MESSAGE = 33;
inline constexpr std::size_t MAX_SEALED_HELLO = MAX_HELLO + crypto::SEAL_OVERHEAD;

// How long a whole pairing exchange may take.
inline constexpr std::chrono::seconds PAIRING_TIMEOUT{30};

// HKDF-SHA256 of the SPAKE2 key, no salt, info PAIR_KEY_INFO.
crypto::SecretKey derive_pairing_key(const crypto::SecretKey& spake2_key);

// Runs the exchange on `socket`, which it takes over and always closes before it
// returns. Both sides run the same steps, each writing before it reads. `code` is the
// password exactly as given (no trimming). A wrong code on either side ends both with
// WRONG_PIN; a malformed peer message with SPAKE2_FAILED; a peer hello whose key has
// low order (no session could ever be keyed by it) with LOW_ORDER_KEY; running out of
// `timeout` with TIMED_OUT. The pairing key is wiped on every way out. `identity` must outlive
// the call.
asio::awaitable<tl::expected<Hello, TransportError>> pair_handshake(
    asio::ip::tcp::socket socket, std::string code, const crypto::Identity& identity, std::string device_id,
    std::chrono::steady_clock::duration timeout = PAIRING_TIMEOUT);

}  // namespace core::transport
