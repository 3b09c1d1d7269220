// Feeds bytes, as a peer would send them, through a real stream socket into the
// transport's readers. The first input byte picks what reads them:
//   0: SecureReader::recv until it fails (raw frames, mostly failing to open);
//   1: the rest is a list of [u16 length][payload]; each payload is sealed under the
//      fixed key before it is written, so recv gets as far as the decoder;
//   2: the session handshake, reading the bytes as the peer's hello;
//   3: read_frame with the pre-authentication bound of a hello, until it fails.
// The writing end is closed after the input, so every read ends.
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "transport/transport.hpp"

namespace {

using core::transport::Bytes;
namespace transport = core::transport;

const core::crypto::SecretKey& fixed_key() {
    static const core::crypto::SecretKey key{[] {
        core::crypto::Key32 k{};
        k.fill(0x42);
        return k;
    }()};
    return key;
}

const core::crypto::Identity& fixed_identity() {
    static const core::crypto::Identity id = core::crypto::Identity::from_secret(core::crypto::Key32{1, 2, 3});
    return id;
}

Bytes sealed_frames(const std::uint8_t* data, std::size_t size) {
    Bytes wire;
    std::size_t i = 0;
    while (i + 2 <= size) {
        const std::size_t n = std::min<std::size_t>((std::size_t{data[i]} << 8) | data[i + 1], size - i - 2);
        const Bytes sealed = core::crypto::encrypt(fixed_key(), {data + i + 2, n});
        const auto len = static_cast<std::uint32_t>(sealed.size());
        wire.insert(wire.end(), {static_cast<std::uint8_t>(len >> 24), static_cast<std::uint8_t>(len >> 16),
                                 static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len)});
        wire.insert(wire.end(), sealed.begin(), sealed.end());
        i += 2 + n;
    }
    return wire;
}

asio::awaitable<void> feed(asio::ip::tcp::socket& peer, const Bytes& wire) {
    asio::error_code ec;
    co_await asio::async_write(peer, asio::buffer(wire), asio::redirect_error(asio::use_awaitable, ec));
    peer.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
}

asio::awaitable<void> read_secure(asio::ip::tcp::socket socket) {
    transport::SecureStream stream(std::move(socket), fixed_key());
    // Every frame costs at least 4 input bytes, so the loop ends with the input.
    for (;;) {
        auto m = co_await stream.recv();
        if (!m && m.error().kind() != transport::TransportErrorKind::Frame) break;
    }
}

asio::awaitable<void> read_hello(asio::ip::tcp::socket socket) {
    auto r = co_await transport::handshake(std::move(socket), fixed_identity(), "fuzz", std::chrono::seconds(5));
    if (r) {
        // A hello that got through must be one that re-encodes to what was read.
        auto again = transport::Hello::encode(r->peer.device_id, r->peer.public_key);
        if (!again || !transport::Hello::decode(*again) || *transport::Hello::decode(*again) != r->peer) std::abort();
    }
}

asio::awaitable<void> read_bounded(asio::ip::tcp::socket socket) {
    for (;;) {
        auto f = co_await transport::read_frame(socket, transport::MAX_HELLO);
        if (!f) break;
        if (f->size() > transport::MAX_HELLO) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    static asio::io_context io;
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) std::abort();
    asio::ip::tcp::socket ours(io), peer(io);
    ours.assign(asio::ip::tcp::v4(), fds[0]);
    peer.assign(asio::ip::tcp::v4(), fds[1]);

    const std::uint8_t mode = data[0] % 4;
    const Bytes wire = mode == 1 ? sealed_frames(data + 1, size - 1) : Bytes(data + 1, data + size);

    asio::co_spawn(io, feed(peer, wire), asio::detached);
    switch (mode) {
        case 0:
        case 1: asio::co_spawn(io, read_secure(std::move(ours)), asio::detached); break;
        case 2: asio::co_spawn(io, read_hello(std::move(ours)), asio::detached); break;
        default: asio::co_spawn(io, read_bounded(std::move(ours)), asio::detached); break;
    }
    io.restart();
    io.run();
    return 0;
}
