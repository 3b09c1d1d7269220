// The error type of every network operation of the protocol core: frames, the
// sealed streams, the hello handshake and the pairing exchange.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <system_error>

#include "crypto/crypto.hpp"
#include "wire/frame_error.hpp"

namespace core::transport {

// The largest frame payload, inclusive.
inline constexpr std::uint32_t MAX_FRAME = 16'777'216;

enum class TransportErrorKind {
    Io,
    FrameTooLarge,
    Crypto,
    Frame,
    Handshake,
    Closed,
};

class TransportError {
public:
    // The text of an operating-system error reads "<description> (os error <n>)".
    static TransportError io(const std::error_code& ec);
    static TransportError io(std::string text);
    // `limit` is the bound the length broke: MAX_FRAME, or a smaller bound that a
    // caller applies before the peer is authenticated.
    static TransportError frame_too_large(std::uint64_t length, std::uint64_t limit = MAX_FRAME);
    static TransportError crypto(crypto::CryptoError e);
    static TransportError frame(wire::FrameError e);
    static TransportError handshake(std::string text);
    static TransportError closed();

    TransportErrorKind kind() const noexcept { return kind_; }
    // The I/O error's text (Io) or the handshake text (Handshake); empty otherwise.
    const std::string& text() const noexcept { return text_; }
    // FrameTooLarge: the announced or attempted length and the bound it broke.
    std::uint64_t length() const noexcept { return length_; }
    std::uint64_t limit() const noexcept { return limit_; }
    const std::optional<crypto::CryptoError>& crypto_error() const noexcept { return crypto_; }
    const std::optional<wire::FrameError>& frame_error() const noexcept { return frame_; }
    // Io from an operating-system error: its number (ETIMEDOUT, ECONNRESET, …); 0 otherwise.
    int os_error() const noexcept { return os_error_; }

    std::string message() const;
    bool operator==(const TransportError&) const = default;

private:
    explicit TransportError(TransportErrorKind kind) noexcept : kind_(kind) {}

    TransportErrorKind kind_;
    std::string text_;
    std::uint64_t length_ = 0;
    std::uint64_t limit_ = 0;
    std::optional<crypto::CryptoError> crypto_;
    std::optional<wire::FrameError> frame_;
    int os_error_ = 0;
};

}  // namespace core::transport
