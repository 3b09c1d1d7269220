/*
 * Runs PIN pairing over one TCP socket: each side sends a SPAKE2 message built from the code,
 * reads the peer's, derives a pairing key from the shared secret with HKDF, then the two swap
 * hellos encrypted under that key. pair_handshake owns the socket, encodes the local hello before
 * any byte is sent, and runs exchange under a deadline. A scope guard closes the socket on every
 * way out. exchange stops at the first failed step and returns its error, so nothing more is
 * written after a fault. Only a key from the same code can open the peer's sealed hello.
 */
#include "transport/pairing.hpp"

#include <optional>
#include <stdexcept>
#include <utility>

#include "crypto/spake2.hpp"
#include "transport/deadline.hpp"
#include "transport/frame.hpp"

namespace core::transport {
namespace {

asio::awaitable<tl::expected<Hello, TransportError>> exchange(asio::ip::tcp::socket& socket, const std::string& code,
                                                              ByteView own_hello) {
    // Both sides run these same steps and write before they read. So two peers running this code
    // never both wait on a read first.
    const crypto::Spake2 spake = crypto::Spake2::start(code, PAIR_IDENTITY);
    if (auto w = co_await write_frame(socket, spake.message()); !w) co_return tl::unexpected(std::move(w.error()));
    auto peer_message = co_await read_frame(socket, MAX_PAIRING_MESSAGE);
    if (!peer_message) co_return tl::unexpected(std::move(peer_message.error()));

    // finish gives nothing for a malformed peer message (wrong length, wrong side byte, or an
    // element outside the group, as the tests show). A different code does not fail here; it
    // yields a different key, which only the decrypt below detects.
    std::optional<crypto::SecretKey> shared = spake.finish(*peer_message);
    if (!shared) co_return tl::unexpected(TransportError::handshake(std::string(SPAKE2_FAILED)));

    // Lives in this frame and wipes itself however the coroutine ends.
    const crypto::SecretKey pair_key = derive_pairing_key(*shared);
    // The raw SPAKE2 secret is dropped once the pairing key exists, so only the derived key stays
    // live during the hello swap.
    shared.reset();

    const Bytes sealed = crypto::encrypt(pair_key, own_hello);
    if (auto w = co_await write_frame(socket, sealed); !w) co_return tl::unexpected(std::move(w.error()));
    auto peer_sealed = co_await read_frame(socket, MAX_SEALED_HELLO);
    if (!peer_sealed) co_return tl::unexpected(std::move(peer_sealed.error()));
    // Decryption fails for garbage, for a frame too short to hold a nonce, and for a key from
    // another code, so every such case reports WRONG_PIN.
    auto peer_hello = crypto::decrypt(pair_key, *peer_sealed);
    if (!peer_hello) co_return tl::unexpected(TransportError::handshake(std::string(WRONG_PIN)));
    auto hello = Hello::decode(*peer_hello);
    // A hello that fails to decode skips this check and goes back to the caller as its own error.
    // Only a decoded key is tested for low order.
    if (hello && crypto::has_low_order(hello->public_key)) {
        co_return tl::unexpected(TransportError::handshake(std::string(LOW_ORDER_KEY)));
    }
    co_return hello;
}

}  // namespace

crypto::SecretKey derive_pairing_key(const crypto::SecretKey& spake2_key) {
    // HKDF writes straight into key's storage through the span; the salt is empty.
    crypto::SecretKey key;
    // A 32-byte expansion cannot fail; the facade treats a failure as an internal fault.
    auto derived = crypto::hkdf_sha256({}, spake2_key.view(), PAIR_KEY_INFO, {key.data(), key.size()});
    if (!derived) throw std::logic_error("HKDF expansion of the pairing key failed");
    return key;
}

asio::awaitable<tl::expected<Hello, TransportError>> pair_handshake(asio::ip::tcp::socket socket, std::string code,
                                                                    const crypto::Identity& identity,
                                                                    std::string device_id,
                                                                    std::chrono::steady_clock::duration timeout) {
    // The guard is destroyed when the coroutine frame ends, whether by success, error or the
    // deadline. Shutdown and close errors are ignored because the peer may already have dropped
    // the connection.
    struct CloseOnExit {
        asio::ip::tcp::socket& s;
        ~CloseOnExit() {
            asio::error_code ignored;
            s.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
            s.close(ignored);
        }
    } close_on_exit{socket};

    // Refused before anything is sent: an id that cannot be expressed is a local fault.
    auto own_hello = Hello::encode(device_id, identity.public_key);
    if (!own_hello) co_return tl::unexpected(std::move(own_hello.error()));

    // exchange holds socket by reference, which stays valid because socket lives in this frame
    // until the deadline wrapper returns.
    co_return co_await detail::with_deadline(exchange(socket, code, *own_hello), timeout, std::string(TIMED_OUT));
}

}  // namespace core::transport
