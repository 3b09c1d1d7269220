/*
 * Frames a TCP byte stream as a 4-byte big-endian length and then that many payload bytes, with
 * every result returned as tl::expected rather than thrown. read_frame_into checks the announced
 * length against MAX_FRAME and the caller's bound before sizing the caller's buffer. It then reads
 * the payload in steps of at most READ_STEP. Both read_frame overloads wrap it with a fresh
 * buffer.
 */
#include "transport/frame.hpp"

#include <algorithm>
#include <array>

#include <asio/buffer.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "wire/large_buffer.hpp"

namespace core::transport {
namespace {

// Makes each co_await yield an (error, size) tuple, so failures become TransportError values
// instead of exceptions.
constexpr auto NO_THROW = asio::experimental::as_tuple(asio::use_awaitable);
// 262,144 bytes: the most payload read, and the most that out grows, per step.
constexpr std::size_t READ_STEP = 256u << 10;

// 70,000 (0x00011170) becomes 00 01 11 70.
std::array<std::uint8_t, 4> be32(std::uint32_t v) noexcept {
    return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8),
            static_cast<std::uint8_t>(v)};
}

}  // namespace

asio::awaitable<tl::expected<void, TransportError>> write_frame(asio::ip::tcp::socket& socket, ByteView payload) {
    // Refused before any byte is sent, so the stream stays aligned for the next frame.
    if (payload.size() > MAX_FRAME) co_return tl::unexpected(TransportError::frame_too_large(payload.size()));
    const auto header = be32(static_cast<std::uint32_t>(payload.size()));
    const std::array<asio::const_buffer, 2> buffers{asio::buffer(header), asio::buffer(payload.data(), payload.size())};
    auto [ec, written] = co_await asio::async_write(socket, buffers, TransferAll{}, NO_THROW);
    (void)written;
    if (ec) co_return tl::unexpected(TransportError::io(ec));
    co_return tl::expected<void, TransportError>{};
}

asio::awaitable<tl::expected<void, TransportError>> read_frame_into(asio::ip::tcp::socket& socket, Bytes& out,
                                                                    std::size_t max_payload) {
    std::array<std::uint8_t, 4> header{};
    {
        auto [ec, n] = co_await asio::async_read(socket, asio::buffer(header), NO_THROW);
        (void)n;
        if (ec) out.clear();
        if (ec == asio::error::eof) co_return tl::unexpected(TransportError::closed());
        if (ec) co_return tl::unexpected(TransportError::io(ec));
    }
    const std::uint32_t len = (std::uint32_t{header[0]} << 24) | (std::uint32_t{header[1]} << 16) |
                              (std::uint32_t{header[2]} << 8) | header[3];
    // MAX_FRAME is tested first, so a length over both bounds reports MAX_FRAME as the limit.
    if (len > MAX_FRAME || len > max_payload) out.clear();
    if (len > MAX_FRAME) co_return tl::unexpected(TransportError::frame_too_large(len));
    if (len > max_payload) co_return tl::unexpected(TransportError::frame_too_large(len, max_payload));

    // One allocation of the announced size, but its pages are filled (and so made
    // resident) only as payload arrives: a peer that announces a large frame and sends
    // little costs little. A reused buffer keeps its old bytes until they are read
    // over, so a steady stream of equal frames costs no zero-filling.
    if (out.capacity() < len) {
        out.clear();
        wire::reserve_large(out, len);
    }
    // This step only shrinks; growth happens per step below. A zero length skips the loop and
    // yields an empty out.
    if (out.size() > len) out.resize(len);
    std::size_t filled = 0;
    while (filled < len) {
        // A 600,000-byte payload is read as 262,144, then 262,144, then 75,712 bytes.
        const std::size_t step = std::min<std::size_t>(len - filled, READ_STEP);
        if (out.size() < filled + step) out.resize(filled + step);
        auto [ec, n] = co_await asio::async_read(socket, asio::buffer(out.data() + filled, step), TransferAll{}, NO_THROW);
        (void)n;
        if (ec) {
            out.clear();
            // The header promised more bytes than came, which is Io, unlike an end before or
            // within the header, which is Closed.
            if (ec == asio::error::eof) co_return tl::unexpected(TransportError::io("unexpected end of file"));
            co_return tl::unexpected(TransportError::io(ec));
        }
        filled += step;
    }
    co_return tl::expected<void, TransportError>{};
}

asio::awaitable<tl::expected<Bytes, TransportError>> read_frame(asio::ip::tcp::socket& socket,
                                                                std::size_t max_payload) {
    Bytes out;
    auto r = co_await read_frame_into(socket, out, max_payload);
    if (!r) co_return tl::unexpected(std::move(r.error()));
    co_return out;
}

asio::awaitable<tl::expected<Bytes, TransportError>> read_frame(asio::ip::tcp::socket& socket) {
    // Not a coroutine itself: it hands back the bounded overload's awaitable with MAX_FRAME as the
    // bound.
    return read_frame(socket, MAX_FRAME);
}

}  // namespace core::transport
