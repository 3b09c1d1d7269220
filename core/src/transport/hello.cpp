/*
 * Encodes and decodes the hello record as a big-endian u16 id length, the id bytes and a 32-byte
 * public key, and runs the session handshake on it. handshake first encodes its own hello, then
 * exchanges hellos under a deadline. It then derives the session key from the local identity and
 * the peer's key. Only after all of that succeeds does it move the socket into a SecureStream.
 */
#include "transport/hello.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include <asio/use_awaitable.hpp>

#include "wire/utf8.hpp"
#include "transport/deadline.hpp"

namespace core::transport {

tl::expected<Bytes, TransportError> Hello::encode(std::string_view device_id, const crypto::Key32& public_key) {
    if (device_id.size() > std::numeric_limits<std::uint16_t>::max()) {
        return tl::unexpected(TransportError::handshake(std::string(DEVICE_ID_TOO_LONG)));
    }
    const std::size_t n = device_id.size();
    // 2 length bytes, the id and 32 key bytes: "laptop" gives 6 + 34 = 40 bytes.
    Bytes out(n + 34);
    out[0] = static_cast<std::uint8_t>(n >> 8);
    out[1] = static_cast<std::uint8_t>(n);
    std::copy(device_id.begin(), device_id.end(), out.begin() + 2);
    std::copy(public_key.begin(), public_key.end(), out.begin() + 2 + static_cast<std::ptrdiff_t>(n));
    return out;
}

tl::expected<Hello, TransportError> Hello::decode(ByteView bytes) {
    if (bytes.size() < 2) return tl::unexpected(TransportError::handshake(std::string(HELLO_TOO_SHORT)));
    const std::size_t n = (std::size_t{bytes[0]} << 8) | bytes[1];
    // An exact match, so both a missing key byte and any byte after the key fail. It is tested
    // before UTF-8, so a bad id with a bad length is a length error.
    if (bytes.size() != n + 34) return tl::unexpected(TransportError::handshake(std::string(HELLO_LENGTH_MISMATCH)));
    const std::string_view id{reinterpret_cast<const char*>(bytes.data() + 2), n};
    if (!wire::is_valid_utf8(id)) return tl::unexpected(TransportError::handshake(std::string(DEVICE_ID_NOT_UTF8)));
    Hello hello;
    hello.device_id.assign(id);
    // The size check has fixed the key as the last 32 bytes.
    std::copy(bytes.end() - 32, bytes.end(), hello.public_key.begin());
    return hello;
}

namespace {

// Writes the own hello and reads the peer's; the socket stays with the caller.
asio::awaitable<tl::expected<Hello, TransportError>> exchange_hellos(asio::ip::tcp::socket& socket, ByteView own) {
    // Both ends run this same order. Writing before reading means neither end waits on a hello the
    // other has not yet sent.
    if (auto w = co_await write_frame(socket, own); !w) co_return tl::unexpected(std::move(w.error()));
    auto frame = co_await read_frame(socket, MAX_HELLO);
    if (!frame) co_return tl::unexpected(std::move(frame.error()));
    co_return Hello::decode(*frame);
}

}  // namespace

asio::awaitable<tl::expected<HandshakeResult, TransportError>> handshake(asio::ip::tcp::socket socket,
                                                                         const crypto::Identity& identity,
                                                                         std::string device_id,
                                                                         std::chrono::steady_clock::duration timeout) {
    // Refused before anything is sent: an id that cannot be expressed is a local fault.
    auto own = Hello::encode(device_id, identity.public_key);
    if (!own) co_return tl::unexpected(std::move(own.error()));

    // The socket is lent by reference, so it is still here afterwards to become the SecureStream.
    auto peer = co_await detail::with_deadline(exchange_hellos(socket, *own), timeout, std::string(TIMED_OUT));
    if (!peer) co_return tl::unexpected(std::move(peer.error()));  // the socket closes with this frame

    auto key = crypto::derive_session_key(identity, peer->public_key);
    if (!key) co_return tl::unexpected(TransportError::handshake(std::string(LOW_ORDER_KEY)));
    co_return HandshakeResult{std::move(*peer), SecureStream(std::move(socket), *key)};
}

}  // namespace core::transport
