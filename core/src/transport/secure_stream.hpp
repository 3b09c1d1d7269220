// Sealed sync-message frames over one TCP connection under a 32-byte session key.
//
// Ownership: a SecureStream belongs to one task until it is split. The split halves
// share the connection; the reader belongs to the session's reading coroutine and
// the writer to its writing coroutine, and the connection closes when both halves
// are gone. Both coroutines must run on the socket's executor serialised, i.e. on one
// strand (or on a single-threaded io_context): the halves never touch the socket from
// two threads at once only because of that.
//
// Buffers: each half keeps its frame and plaintext buffers across calls, so a steady
// stream of 1 MiB chunks is encoded, sealed and written without reallocation. A
// buffer that grew past kRetainedBuffer for one large message is wiped and released
// afterwards; plaintext buffers are wiped when their half goes away.
#pragma once

#include <cstddef>
#include <memory>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <tl/expected.hpp>

#include "crypto/crypto.hpp"
#include "message/message.hpp"
#include "transport/frame.hpp"
#include "transport/transport_error.hpp"

namespace core::transport {

namespace detail {
struct Connection;
}

inline constexpr std::size_t kRetainedBuffer = 4u << 20;

class SecureReader {
public:
    SecureReader(SecureReader&&) noexcept = default;
    SecureReader& operator=(SecureReader&&) noexcept = default;
    ~SecureReader();

    // Reads one frame, opens it and decodes it. After an error other than a decode
    // error (Frame) the stream position is unknown and the connection should be
    // dropped; after Frame the next frame can be read. The reader must outlive the
    // call; a cancelled call leaves the stream mid-frame.
    asio::awaitable<tl::expected<message::SyncMessage, TransportError>> recv();

    // Closes the connection for both halves; an operation outstanding on the other
    // half completes with an Io error. Call it on the connection's strand.
    void close() noexcept;

private:
    friend class SecureStream;
    SecureReader(std::shared_ptr<detail::Connection> conn, const crypto::SecretKey& key);

    std::shared_ptr<detail::Connection> conn_;
    crypto::SecretKey key_;
    Bytes frame_;
    Bytes plain_;
};

class SecureWriter {
public:
    SecureWriter(SecureWriter&&) noexcept = default;
    SecureWriter& operator=(SecureWriter&&) noexcept = default;
    ~SecureWriter();

    // Encodes and seals the message and writes it as one frame. A message whose
    // sealed form would exceed MAX_FRAME is refused with FrameTooLarge (one that
    // cannot be encoded with Frame) and nothing is written, so the connection stays
    // usable. Used by one coroutine at a time; frames leave in call order.
    asio::awaitable<tl::expected<void, TransportError>> send(const message::SyncMessage& m);

    // As SecureReader::close.
    void close() noexcept;

private:
    friend class SecureStream;
    SecureWriter(std::shared_ptr<detail::Connection> conn, const crypto::SecretKey& key);

    std::shared_ptr<detail::Connection> conn_;
    crypto::SecretKey key_;
    Bytes plain_;
    Bytes sealed_;
};

class SecureStream {
public:
    SecureStream(asio::ip::tcp::socket socket, const crypto::SecretKey& key);

    asio::awaitable<tl::expected<void, TransportError>> send(const message::SyncMessage& m) {
        return writer_.send(m);
    }
    asio::awaitable<tl::expected<message::SyncMessage, TransportError>> recv() { return reader_.recv(); }

    const crypto::SecretKey& key() const noexcept { return writer_.key_; }

    // Consumes the stream into its reading and writing halves.
    std::pair<SecureReader, SecureWriter> split() && { return {std::move(reader_), std::move(writer_)}; }

private:
    SecureReader reader_;
    SecureWriter writer_;
};

}  // namespace core::transport
