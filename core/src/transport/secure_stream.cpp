#include "transport/secure_stream.hpp"

#include <array>
#include <functional>
#include <mutex>
#include <new>

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

#include "wire/large_buffer.hpp"

namespace core::transport {

namespace detail {

// The one TCP connection both halves of a split stream share; it closes when the
// last half lets go of it.
struct Connection {
    explicit Connection(asio::ip::tcp::socket s) : socket(std::move(s)) {}
    asio::ip::tcp::socket socket;
};

}  // namespace detail

namespace {

void wipe_buffer(Bytes& b) noexcept {
    b.resize(b.capacity());
    crypto::wipe(b.data(), b.size());
    b.clear();
}

// Keeps a buffer's capacity for the next message unless one unusually large message
// made it grow; that memory is given back rather than held for the session's life.
void trim(Bytes& b) noexcept {
    if (b.capacity() > RETAINED_BUFFER) {
        wipe_buffer(b);
        Bytes{}.swap(b);
    }
}

// Frame buffers kept for the steady stream of file chunks, shared by every
// connection of the process: as many as one transfer's pipeline has frames in
// flight, each large enough for a chunk's frame, so that many sessions that each
// moved a file hold no more than one busy session. A buffer a large clip made grow
// is let go. Sealed bytes need no wiping. Never destroyed: a buffer may come back
// from a thread still running at exit.
struct SpareFrames {
    static constexpr std::size_t KEPT = 6;
    static constexpr std::size_t AT_MOST = 2u << 20;
    std::mutex mutex;
    std::vector<Bytes> free;
    bool keeping = true;
};

SpareFrames& spare_frames() {
    static auto* spares = new SpareFrames;
    return *spares;
}

void keep_spare(Bytes frame) noexcept {
    if (frame.capacity() == 0 || frame.capacity() > SpareFrames::AT_MOST) return;
    auto& spares = spare_frames();
    std::lock_guard lock(spares.mutex);
    if (!spares.keeping || spares.free.size() >= SpareFrames::KEPT) return;
    try {
        spares.free.push_back(std::move(frame));
    } catch (const std::bad_alloc&) {
        // A spare is only an optimisation; without room for it the buffer goes.
    }
}

Bytes take_spare() noexcept {
    auto& spares = spare_frames();
    std::lock_guard lock(spares.mutex);
    if (spares.free.empty()) return {};
    Bytes b = std::move(spares.free.back());
    spares.free.pop_back();
    return b;
}

void close_connection(detail::Connection* conn) noexcept {
    if (!conn) return;
    asio::error_code ignored;
    conn->socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    conn->socket.close(ignored);
}

}  // namespace

void keep_spare_frames(bool keep) noexcept {
    std::vector<Bytes> gone;
    auto& spares = spare_frames();
    std::lock_guard lock(spares.mutex);
    spares.keeping = keep;
    if (!keep) gone.swap(spares.free);
}

SecureReader::SecureReader(std::shared_ptr<detail::Connection> conn, const crypto::SecretKey& key)
    : conn_(std::move(conn)), key_(key) {}

SecureReader::~SecureReader() { wipe_buffer(plain_); }

void SecureReader::close() noexcept { close_connection(conn_.get()); }

asio::awaitable<tl::expected<message::SyncMessage, TransportError>> SecureReader::recv(std::size_t max_payload) {
    auto read = co_await read_frame_into(conn_->socket, frame_, max_payload);
    if (!read) co_return tl::unexpected(std::move(read.error()));
    auto opened = open_in_place(frame_);
    trim(frame_);
    co_return opened;
}

asio::awaitable<void> SecureReader::discard() {
    std::array<std::uint8_t, 4096> sink;
    for (;;) {
        auto [ec, n] = co_await conn_->socket.async_read_some(asio::buffer(sink),
                                                              asio::experimental::as_tuple(asio::use_awaitable));
        (void)n;
        if (ec) co_return;
    }
}

asio::awaitable<tl::expected<Bytes, TransportError>> SecureReader::read_sealed() {
    Bytes frame = take_spare();
    auto read = co_await read_frame_into(conn_->socket, frame);
    if (!read) co_return tl::unexpected(std::move(read.error()));
    co_return frame;
}

tl::expected<message::SyncMessage, TransportError> SecureReader::open(const Bytes& sealed) {
    // A large frame is most likely a file chunk: its data is opened straight into a
    // buffer the chunk then owns, so the megabyte is not copied out of the
    // plaintext. Anything else is opened whole into the plaintext buffer.
    constexpr std::size_t LIKELY_CHUNK = 64u << 10;
    if (sealed.size() > crypto::SEAL_OVERHEAD + LIKELY_CHUNK) return open_split(sealed);
    auto opened = crypto::decrypt_into(key_, sealed, plain_);
    if (!opened) return tl::unexpected(TransportError::crypto(opened.error()));
    auto decoded = message::decode(plain_);
    trim(plain_);
    if (!decoded) return tl::unexpected(TransportError::frame(decoded.error()));
    return std::move(*decoded);
}

tl::expected<std::optional<filetransfer::Chunk>, TransportError> SecureReader::open_head_first(
    const Bytes& sealed, ChunkHead& head, const std::function<std::span<std::uint8_t>(std::size_t)>& other_rest) {
    Bytes data;
    bool chunk = false;
    // Chooses where the rest goes from the head alone; nothing is acted on before
    // the tag has been checked.
    const std::function<std::span<std::uint8_t>(std::size_t)> rest_for = [&](std::size_t rest) {
        chunk = filetransfer::is_chunk_head(head);
        if (!chunk) return other_rest(rest);
        data = filetransfer::take_chunk_buffer(rest);
        return std::span<std::uint8_t>(data);
    };
    auto opened = crypto::decrypt_split(key_, sealed, head, rest_for);
    if (!opened) {
        filetransfer::recycle_chunk_buffer(std::move(data));
        return tl::unexpected(TransportError::crypto(opened.error()));
    }
    if (!chunk) return std::nullopt;
    return filetransfer::chunk_from_head(head, std::move(data));
}

tl::expected<message::SyncMessage, TransportError> SecureReader::open_split(const Bytes& sealed) {
    // A message that is not a chunk is joined up again in the plaintext buffer.
    ChunkHead head{};
    auto chunk = open_head_first(sealed, head, [&](std::size_t rest) {
        plain_.resize(head.size() + rest);
        return std::span<std::uint8_t>(plain_).subspan(head.size());
    });
    if (!chunk) {
        plain_.clear();
        return tl::unexpected(std::move(chunk.error()));
    }
    if (*chunk) return message::SyncMessage{filetransfer::FileMessage{std::move(**chunk)}};
    std::copy(head.begin(), head.end(), plain_.begin());
    crypto::wipe(head.data(), head.size());
    auto decoded = message::decode(plain_);
    trim(plain_);
    if (!decoded) return tl::unexpected(TransportError::frame(decoded.error()));
    return std::move(*decoded);
}

tl::expected<message::SyncMessage, TransportError> SecureReader::open_in_place(Bytes& sealed) {
    if (sealed.size() >= crypto::SEAL_OVERHEAD + filetransfer::CHUNK_HEAD) {
        // A message that is not a chunk is opened back over its own ciphertext, so
        // that an image clip can take the frame's buffer.
        ChunkHead head{};
        auto chunk = open_head_first(sealed, head, [&](std::size_t rest) {
            return std::span<std::uint8_t>(sealed).subspan(crypto::NONCE_LEN + head.size(), rest);
        });
        if (!chunk) return tl::unexpected(std::move(chunk.error()));
        if (*chunk) return message::SyncMessage{filetransfer::FileMessage{std::move(**chunk)}};
        const std::span<std::uint8_t> plain(sealed.data() + crypto::NONCE_LEN, sealed.size() - crypto::SEAL_OVERHEAD);
        std::copy(head.begin(), head.end(), plain.begin());
        crypto::wipe(head.data(), head.size());
        auto decoded = message::decode_taking(sealed, plain);
        // Whatever the message did not take still holds plaintext.
        if (!sealed.empty()) crypto::wipe(plain.data(), plain.size());
        if (!decoded) return tl::unexpected(TransportError::frame(decoded.error()));
        return std::move(*decoded);
    }
    auto opened = crypto::decrypt_in_place(key_, sealed);
    if (!opened) return tl::unexpected(TransportError::crypto(opened.error()));
    const std::span<std::uint8_t> plain = *opened;
    auto decoded = message::decode_taking(sealed, plain);
    // Whatever the message did not take still holds plaintext.
    if (!sealed.empty()) crypto::wipe(plain.data(), plain.size());
    if (!decoded) return tl::unexpected(TransportError::frame(decoded.error()));
    return std::move(*decoded);
}

void SecureReader::recycle(Bytes frame) noexcept { keep_spare(std::move(frame)); }

SecureWriter::SecureWriter(std::shared_ptr<detail::Connection> conn, const crypto::SecretKey& key)
    : conn_(std::move(conn)), key_(key) {}

SecureWriter::~SecureWriter() { wipe_buffer(plain_); }

void SecureWriter::close() noexcept { close_connection(conn_.get()); }

asio::awaitable<tl::expected<void, TransportError>> SecureWriter::send(const message::SyncMessage& m) {
    if (auto sealed = seal(m, sealed_); !sealed) co_return tl::unexpected(std::move(sealed.error()));
    auto written = co_await write_sealed(sealed_);
    trim(sealed_);
    co_return written;
}

tl::expected<void, TransportError> SecureWriter::seal(const message::SyncMessage& m, Bytes& out) {
    // A file chunk or an image clip is sealed from its head and its own data, so its
    // megabytes are not copied into the encoding buffer first.
    auto split = message::encode_split(m, plain_);
    if (!split) return tl::unexpected(TransportError::frame(split.error()));
    const crypto::ByteView tail = *split;
    // The sealed length is known before sealing; an oversized message costs no cipher work.
    const std::size_t sealed_len = plain_.size() + tail.size() + crypto::SEAL_OVERHEAD;
    if (sealed_len > MAX_FRAME) {
        trim(plain_);
        return tl::unexpected(TransportError::frame_too_large(sealed_len));
    }
    wire::reserve_large(out, sealed_len);
    const crypto::ByteView parts[] = {plain_, tail};
    crypto::encrypt_parts_into(key_, parts, out);
    trim(plain_);
    return {};
}

asio::awaitable<tl::expected<void, TransportError>> SecureWriter::write_sealed(const Bytes& sealed) {
    // The one writing coroutine never starts the next frame before this one is complete.
    co_return co_await write_frame(conn_->socket, sealed);
}

Bytes SecureWriter::take_buffer() noexcept { return take_spare(); }

void SecureWriter::recycle(Bytes frame) noexcept { keep_spare(std::move(frame)); }

SecureStream::SecureStream(asio::ip::tcp::socket socket, const crypto::SecretKey& key)
    : reader_(std::make_shared<detail::Connection>(std::move(socket)), key), writer_(reader_.conn_, key) {}

}  // namespace core::transport
