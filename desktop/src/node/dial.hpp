// Dialling: the bounded connect every outgoing connection uses, the order of device
// ids that decides which side dials, and the connection-kind byte.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <tl/expected.hpp>

namespace desktop::node {

// The first byte the dialling side writes on every connection.
enum class ConnectionKind : std::uint8_t {
    Pair = 0x50,     // "P": the pairing exchange follows
    Session = 0x53,  // "S": a peer session follows
};

enum class ConnectErrorKind {
    TimedOut,  // no answer within the limit
    Failed,    // the system refused or failed the connect
};

class ConnectError {
public:
    static ConnectError timed_out(std::chrono::seconds limit) noexcept {
        return ConnectError(ConnectErrorKind::TimedOut, {}, limit);
    }
    static ConnectError failed(std::error_code ec) noexcept { return ConnectError(ConnectErrorKind::Failed, ec, {}); }

    ConnectErrorKind kind() const noexcept { return kind_; }
    const std::error_code& code() const noexcept { return code_; }
    // "no response within {}s", or the system's text "{} (os error {})".
    std::string message() const;

private:
    ConnectError(ConnectErrorKind kind, std::error_code ec, std::chrono::seconds limit) noexcept
        : kind_(kind), code_(ec), limit_(limit) {}
    ConnectErrorKind kind_;
    std::error_code code_;
    std::chrono::seconds limit_{};
};

// The text of an I/O error as the page shows it: "{} (os error {})" for a system
// error, the error's own description otherwise.
std::string io_error_text(const std::error_code& ec);

// Opens a TCP connection, giving up after `limit`. Must run on a strand (or a
// single-threaded context): it races the connect against a timer. The socket is
// bound to the calling coroutine's executor.
asio::awaitable<tl::expected<asio::ip::tcp::socket, ConnectError>> connect_with_timeout(
    asio::ip::tcp::endpoint address, std::chrono::seconds limit = std::chrono::seconds(3));

// True when `a` sorts strictly before `b`: bytewise over the common length, and a
// proper prefix before the longer id.
bool id_sorts_lower(std::string_view a, std::string_view b) noexcept;

}  // namespace desktop::node
