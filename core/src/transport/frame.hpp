// Length-prefixed frames: a 4-byte big-endian payload length, then the payload.
// Every exchange between two devices after the connection kind byte is frames.
//
// These coroutines run on the socket's executor; at most one read and one write may
// be outstanding on a socket at a time, which is what a session's reader and writer
// coroutines on one strand give.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <system_error>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <tl/expected.hpp>

#include "transport/transport_error.hpp"

namespace core::transport {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// Completion condition for reading or writing a whole buffer. Asio's transfer_all
// hands the socket at most 64 KiB per system call, so a 1 MiB chunk took sixteen
// calls, each a trip through the scheduler; this lets every call move as much as
// the socket will take.
struct TransferAll {
    std::size_t operator()(const std::error_code& ec, std::size_t) const noexcept {
        return ec ? 0 : std::size_t{MAX_FRAME} + 4;
    }
};

// Refuses a payload over MAX_FRAME with FrameTooLarge before writing anything;
// otherwise writes header and payload in one gather write.
asio::awaitable<tl::expected<void, TransportError>> write_frame(asio::ip::tcp::socket& socket, ByteView payload);

// Reads one frame. The length is checked before any buffer is allocated or any payload
// byte is read; on FrameTooLarge the payload is left unread in the stream.
// The connection ending before or within the header is Closed; ending within the
// payload is Io.
asio::awaitable<tl::expected<Bytes, TransportError>> read_frame(asio::ip::tcp::socket& socket);

// The same with a caller-given largest payload (at most MAX_FRAME is ever accepted).
// Used before the peer is authenticated, where every frame has a known largest size,
// so that a stranger cannot make the node reserve MAX_FRAME per connection.
asio::awaitable<tl::expected<Bytes, TransportError>> read_frame(asio::ip::tcp::socket& socket,
                                                                std::size_t max_payload);

// Reads one frame into `out`, reusing its capacity; on error `out` is left empty.
asio::awaitable<tl::expected<void, TransportError>> read_frame_into(asio::ip::tcp::socket& socket, Bytes& out,
                                                                    std::size_t max_payload = MAX_FRAME);

}  // namespace core::transport
