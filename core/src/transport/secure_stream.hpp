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
// stream of 1 MiB chunks is encoded, sealed and written without reallocation; a
// caller of the two-step forms hands frame buffers back to a few kept for every
// connection of the process, for the same purpose. A
// buffer that grew past RETAINED_BUFFER for one large message is wiped and released
// afterwards; plaintext buffers are wiped when their half goes away.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <tl/expected.hpp>

#include "crypto/crypto.hpp"
#include "filetransfer/file_message.hpp"
#include "message/message.hpp"
#include "transport/frame.hpp"
#include "transport/transport_error.hpp"

namespace core::transport {

namespace detail {
struct Connection;
}

inline constexpr std::size_t RETAINED_BUFFER = 4u << 20;

// Whether frame buffers handed back (see recycle) are kept for reuse by every
// connection of the process (the default); turned off, those kept are freed and
// later ones too, for a process whose transfers have all ended. Any thread.
void keep_spare_frames(bool keep) noexcept;

class SecureReader {
public:
    SecureReader(SecureReader&&) noexcept = default;
    SecureReader& operator=(SecureReader&&) noexcept = default;
    ~SecureReader();

    // Reads one frame, opens it and decodes it. After an error other than a decode
    // error (Frame) the stream position is unknown and the connection should be
    // dropped; after Frame the next frame can be read. The reader must outlive the
    // call; a cancelled call leaves the stream mid-frame. A frame announcing more
    // than `max_payload` is FrameTooLarge, before any of it is read.
    asio::awaitable<tl::expected<message::SyncMessage, TransportError>> recv(std::size_t max_payload = MAX_FRAME);

    // Reads and drops raw bytes through a small buffer until the connection ends or
    // fails (or the call is cancelled): for a connection being refused, whose frames
    // are of no interest and must cost no memory however large they are.
    asio::awaitable<void> discard();

    // recv in two steps, for a caller that reads the next frame while the last one
    // is opened on another thread. read_sealed reads one frame as it came off the
    // wire and, like recv, runs on the connection's strand. open decrypts and decodes
    // one such frame; it touches neither the connection nor the read buffers, so it
    // may run on any thread, but only one open or recv at a time (they share the
    // plaintext buffer). Errors are recv's. recycle hands an opened frame's buffer
    // back so the next read_sealed reuses its memory; call it on the strand.
    asio::awaitable<tl::expected<Bytes, TransportError>> read_sealed();
    tl::expected<message::SyncMessage, TransportError> open(const Bytes& sealed);
    // open, decrypting `sealed` where it lies: an image clip then takes the buffer as
    // its data (leaving `sealed` empty) instead of copying it out, so a picture costs
    // one buffer on the way in. A buffer left with its capacity holds no plaintext and
    // can be recycled. Like open, it touches no state but the key.
    tl::expected<message::SyncMessage, TransportError> open_in_place(Bytes& sealed);
    void recycle(Bytes frame) noexcept;

    // Closes the connection for both halves; an operation outstanding on the other
    // half completes with an Io error. Call it on the connection's strand.
    void close() noexcept;

private:
    friend class SecureStream;
    SecureReader(std::shared_ptr<detail::Connection> conn, const crypto::SecretKey& key);
    tl::expected<message::SyncMessage, TransportError> open_split(const Bytes& sealed);
    // A large frame opened head first: a file chunk's data goes into a reused chunk
    // buffer that the chunk then owns (the chunk is answered), the rest of any other
    // message into the room `other_rest` gives for it (none is answered; `head` then
    // holds the message's first bytes).
    using ChunkHead = std::array<std::uint8_t, filetransfer::CHUNK_HEAD>;
    tl::expected<std::optional<filetransfer::Chunk>, TransportError> open_head_first(
        const Bytes& sealed, ChunkHead& head, const std::function<std::span<std::uint8_t>(std::size_t)>& other_rest);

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

    // send in two steps, for a caller that seals the next message while the last
    // one is written. seal encodes and seals into `out`, refusing as send does; it
    // touches neither the connection nor the spare buffers, so it may run on any
    // thread, but only one seal or send at a time (they share the encoding buffer).
    // write_sealed writes one sealed frame and, like send, runs on the connection's
    // strand, as do take_buffer and recycle, which keep written frames' memory for
    // the next seal.
    tl::expected<void, TransportError> seal(const message::SyncMessage& m, Bytes& out);
    asio::awaitable<tl::expected<void, TransportError>> write_sealed(const Bytes& sealed);
    Bytes take_buffer() noexcept;
    void recycle(Bytes frame) noexcept;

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
    asio::awaitable<tl::expected<message::SyncMessage, TransportError>> recv(std::size_t max_payload = MAX_FRAME) {
        return reader_.recv(max_payload);
    }
    asio::awaitable<void> discard() { return reader_.discard(); }

    const crypto::SecretKey& key() const noexcept { return writer_.key_; }

    // Consumes the stream into its reading and writing halves.
    std::pair<SecureReader, SecureWriter> split() && { return {std::move(reader_), std::move(writer_)}; }

private:
    SecureReader reader_;
    SecureWriter writer_;
};

}  // namespace core::transport
