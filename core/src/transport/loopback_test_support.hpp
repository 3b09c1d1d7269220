// Test helpers of the transport unit: a connected pair of TCP sockets on 127.0.0.1,
// running coroutines to completion with a bound on the wait, and moving whole
// lists of messages over sealed streams.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "transport/secure_stream.hpp"

namespace transport_test {

using Bytes = std::vector<std::uint8_t>;

// Two ends of one loopback connection, both on `io` (single-threaded, so every
// coroutine on it is serialised as on one strand).
struct Loopback {
    asio::io_context io;
    asio::ip::tcp::socket a{io};
    asio::ip::tcp::socket b{io};

    Loopback() {
        asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
        a.connect(acceptor.local_endpoint());
        acceptor.accept(b);
    }

    // Where a spawned task leaves its result. It travels as an optional because
    // co_spawn wants a default-constructible result type, which a handshake result
    // is not.
    template <class T>
    struct Slot {
        std::optional<T> value;
        std::exception_ptr error;
        bool done = false;
    };

    template <class T>
    std::shared_ptr<Slot<T>> spawn(asio::awaitable<T> task) {
        return spawn_on(io.get_executor(), std::move(task));
    }

    template <class Executor, class T>
    std::shared_ptr<Slot<T>> spawn_on(const Executor& ex, asio::awaitable<T> task) {
        auto slot = std::make_shared<Slot<T>>();
        asio::co_spawn(ex, wrap(std::move(task)), [slot](std::exception_ptr e, std::optional<T> v) {
            slot->done = true;
            slot->error = e;
            slot->value = std::move(v);
        });
        return slot;
    }

    // Runs until every spawned task has finished or `limit` has passed.
    void run(std::chrono::steady_clock::duration limit = std::chrono::seconds(30)) {
        io.restart();
        io.run_for(limit);
    }

    // Spawns one task, runs it and returns its result; throws when it did not finish.
    template <class T>
    T run_one(asio::awaitable<T> task, std::chrono::steady_clock::duration limit = std::chrono::seconds(30)) {
        auto f = spawn(std::move(task));
        run(limit);
        return get(f);
    }

    template <class T>
    static T get(const std::shared_ptr<Slot<T>>& slot) {
        if (!slot->done) throw std::runtime_error("task did not finish in time");
        if (slot->error) std::rethrow_exception(slot->error);
        return std::move(*slot->value);
    }

private:
    template <class T>
    static asio::awaitable<std::optional<T>> wrap(asio::awaitable<T> task) {
        co_return co_await std::move(task);
    }
};

inline Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

inline Bytes pattern(std::size_t n) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>((i * 131 + 7) ^ (i >> 11));
    return b;
}

// Raw peer operations, for playing a misbehaving device.
inline asio::awaitable<bool> write_raw(asio::ip::tcp::socket& s, Bytes data) {
    co_await asio::async_write(s, asio::buffer(data), asio::use_awaitable);
    co_return true;
}

inline asio::awaitable<Bytes> read_raw(asio::ip::tcp::socket& s, std::size_t n) {
    Bytes data(n);
    co_await asio::async_read(s, asio::buffer(data), asio::use_awaitable);
    co_return data;
}

// Reads until the other end closes; returns what arrived before the close.
inline asio::awaitable<Bytes> read_to_eof(asio::ip::tcp::socket& s) {
    Bytes all;
    std::uint8_t buf[4096];
    for (;;) {
        asio::error_code ec;
        const std::size_t n =
            co_await s.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
        all.insert(all.end(), buf, buf + n);
        if (ec) break;
    }
    co_return all;
}

// Sends `ms` in order; false at the first send that fails.
inline asio::awaitable<bool> send_each(core::transport::SecureWriter& w,
                                       const std::vector<core::message::SyncMessage>& ms) {
    for (const auto& m : ms) {
        if (!co_await w.send(m)) co_return false;
    }
    co_return true;
}

// Receives until `n` messages have arrived or a receive fails; what arrived, in order.
inline asio::awaitable<std::vector<core::message::SyncMessage>> receive_n(core::transport::SecureReader& r,
                                                                           std::size_t n) {
    std::vector<core::message::SyncMessage> got;
    while (got.size() < n) {
        auto m = co_await r.recv();
        if (!m) break;
        got.push_back(std::move(*m));
    }
    co_return got;
}

}  // namespace transport_test
