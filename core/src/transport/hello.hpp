// The hello record each device sends first on a session connection, and the session
// handshake built on it.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <tl/expected.hpp>

#include "crypto/crypto.hpp"
#include "transport/frame.hpp"
#include "transport/secure_stream.hpp"
#include "transport/transport_error.hpp"

namespace core::transport {

// Handshake texts raised here.
inline constexpr std::string_view HELLO_TOO_SHORT = "hello too short";
inline constexpr std::string_view HELLO_LENGTH_MISMATCH = "hello length mismatch";
inline constexpr std::string_view DEVICE_ID_NOT_UTF8 = "device id not utf-8";
inline constexpr std::string_view DEVICE_ID_TOO_LONG = "device id longer than 65535 bytes";
inline constexpr std::string_view TIMED_OUT = "timed out waiting for the peer";
// The peer's key has small order, so the shared secret would be all zero.
inline constexpr std::string_view LOW_ORDER_KEY = "peer public key has low order";

// The largest hello: a 65,535-byte id, its 2-byte length and the 32-byte key.
inline constexpr std::size_t MAX_HELLO = 65'535 + 34;

// How long a session handshake waits for the peer before it gives up.
inline constexpr std::chrono::seconds HELLO_TIMEOUT{10};

struct Hello {
    std::string device_id;
    crypto::Key32 public_key{};

    // u16 id length, the id's bytes, the 32 key bytes. An id that the 16-bit length
    // cannot express is refused (DEVICE_ID_TOO_LONG), never cut.
    static tl::expected<Bytes, TransportError> encode(std::string_view device_id, const crypto::Key32& public_key);
    // Handshake errors HELLO_TOO_SHORT, HELLO_LENGTH_MISMATCH, DEVICE_ID_NOT_UTF8, checked
    // in that order; nothing may follow the key.
    static tl::expected<Hello, TransportError> decode(ByteView bytes);

    bool operator==(const Hello&) const = default;
};

struct HandshakeResult {
    Hello peer;
    SecureStream stream;
};

// Both sides write their plain hello, then read the peer's (at most MAX_HELLO bytes)
// and derive the session key from the two identity keys. The whole exchange is
// bounded by `timeout` (Handshake TIMED_OUT). A peer key of low order, whose shared
// secret anyone could compute, ends it with Handshake LOW_ORDER_KEY. Otherwise the
// peer is not judged here: whether it is trusted is the caller's decision. On error the connection is closed.
// `identity` must outlive the call.
asio::awaitable<tl::expected<HandshakeResult, TransportError>> handshake(
    asio::ip::tcp::socket socket, const crypto::Identity& identity, std::string device_id,
    std::chrono::steady_clock::duration timeout = HELLO_TIMEOUT);

}  // namespace core::transport
