// Test support: a trusted peer that speaks frames by hand on loopback. It completes
// the real session handshake and, as every device does, sends its trust list (the
// node alone) at once, without waiting for the node; then it sends whatever a test
// asks for (messages, raw plaintext, sealed frames) and reads what the node sends
// it. Driven from the test thread on an io_context of its own; every read and
// write is bounded.
#pragma once

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/write.hpp>

#include "crypto/crypto.hpp"
#include "filetransfer/file_message.hpp"
#include "message/message.hpp"
#include "node/engine_test_support.hpp"
#include "transport/frame.hpp"
#include "transport/hello.hpp"

namespace desktop::testing {

class HandmadePeer {
public:
    using Bytes = std::vector<std::uint8_t>;

    HandmadePeer(std::uint16_t port, std::string id, std::uint8_t seed)
        : socket_(io_), id_(std::move(id)), identity_(core::crypto::Identity::from_secret(secret_for(seed))) {
        socket_.connect(loopback(port));
        const std::uint8_t kind = 'S';
        asio::write(socket_, asio::buffer(&kind, 1));
        auto hello = core::transport::Hello::encode(id_, identity_.public_key);
        run(core::transport::write_frame(socket_, *hello));
        auto theirs = run(core::transport::read_frame(socket_, core::transport::MAX_HELLO));
        if (!theirs) throw std::runtime_error("handmade peer: no hello from the node");
        auto peer = core::transport::Hello::decode(*theirs);
        if (!peer) throw std::runtime_error("handmade peer: the node's hello does not decode");
        key_ = core::crypto::derive_session_key(identity_, peer->public_key).value();
        send(core::message::Peers{{core::message::PeerKey{peer->device_id, peer->public_key}}});
    }

    void send_plain(const Bytes& plaintext) { send_sealed(core::crypto::encrypt(key_, plaintext)); }
    void send_sealed(const Bytes& sealed) { run(core::transport::write_frame(socket_, sealed)); }
    void send(const core::message::SyncMessage& m) { send_plain(*core::message::encode(m)); }

    // The next message from the node, or none when nothing whole arrived within
    // `limit`, the connection ended, or the frame did not open or decode. After a
    // timeout the stream may be cut inside a frame: only close the peer then.
    std::optional<core::message::SyncMessage> receive(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        auto frame = run_for(core::transport::read_frame(socket_), limit);
        if (!frame || !*frame) return std::nullopt;
        auto plain = core::crypto::decrypt(key_, **frame);
        if (!plain) return std::nullopt;
        auto message = core::message::decode(*plain);
        if (!message) return std::nullopt;
        return std::move(*message);
    }

    // The next file message from the node, skipping trust lists and clips.
    std::optional<core::filetransfer::FileMessage> receive_file(
        std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            auto m = receive(left);
            if (!m) return std::nullopt;
            if (auto* file = std::get_if<core::filetransfer::FileMessage>(&*m)) return std::move(*file);
        }
    }

    // Ends the connection at once, as a peer that went away.
    void close() {
        std::error_code ec;
        socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
        socket_.close(ec);
    }

private:
    template <class T>
    T run(asio::awaitable<T> task) {
        auto out = run_for(std::move(task), std::chrono::seconds(20));
        if (!out) throw std::runtime_error("handmade peer timed out");
        return std::move(*out);
    }

    // None when `task` did not finish within `limit`; it is then canceled and
    // run to its end, so nothing outlives the call.
    template <class T>
    std::optional<T> run_for(asio::awaitable<T> task, std::chrono::milliseconds limit) {
        std::optional<T> out;
        bool finished = false;
        asio::co_spawn(io_, std::move(task), [&](std::exception_ptr e, T v) {
            finished = true;
            if (!e) out = std::move(v);
        });
        io_.restart();
        io_.run_for(limit);
        if (finished) return out;
        std::error_code ec;
        socket_.cancel(ec);
        io_.restart();
        io_.run();
        return std::nullopt;
    }

    asio::io_context io_;
    asio::ip::tcp::socket socket_;
    std::string id_;
    core::crypto::Identity identity_;
    core::crypto::SecretKey key_;
};

}  // namespace desktop::testing
