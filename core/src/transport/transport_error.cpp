/*
 * Builds TransportError values through one named constructor per kind, each setting only the
 * fields that kind uses, and turns them into text in message by switching on the kind. Crypto and
 * frame errors keep their source error and delegate their text to it.
 */
#include "transport/transport_error.hpp"

#include <utility>

#include <asio/error.hpp>

namespace core::transport {

TransportError TransportError::io(const std::error_code& ec) {
    // Asio reports operating-system errors in a category of its own.
    if (ec.category() == std::system_category() || ec.category() == asio::error::get_system_category()) {
        auto e = io(ec.message() + " (os error " + std::to_string(ec.value()) + ")");
        e.os_error_ = ec.value();
        return e;
    }
    return io(ec.message());
}

TransportError TransportError::io(std::string text) {
    TransportError e{TransportErrorKind::Io};
    e.text_ = std::move(text);
    return e;
}

TransportError TransportError::frame_too_large(std::uint64_t length, std::uint64_t limit) {
    TransportError e{TransportErrorKind::FrameTooLarge};
    e.length_ = length;
    e.limit_ = limit;
    return e;
}

TransportError TransportError::crypto(crypto::CryptoError c) {
    TransportError e{TransportErrorKind::Crypto};
    e.crypto_ = c;
    return e;
}

TransportError TransportError::frame(wire::FrameError f) {
    TransportError e{TransportErrorKind::Frame};
    e.frame_ = f;
    return e;
}

TransportError TransportError::handshake(std::string text) {
    TransportError e{TransportErrorKind::Handshake};
    e.text_ = std::move(text);
    return e;
}

// Closed carries no text; message gives a fixed sentence for it.
TransportError TransportError::closed() { return TransportError{TransportErrorKind::Closed}; }

std::string TransportError::message() const {
    switch (kind_) {
        case TransportErrorKind::Io: return "io: " + text_;
        case TransportErrorKind::FrameTooLarge:
            if (limit_ >= MAX_FRAME) {
                return "frame of " + std::to_string(length_) + " bytes exceeds MAX_FRAME (" +
                       std::to_string(MAX_FRAME) + ")";
            }
            // A bound below MAX_FRAME is one applied before the peer is authenticated;
            // naming MAX_FRAME there would misstate the limit that was broken.
            return "frame of " + std::to_string(length_) + " bytes exceeds the " + std::to_string(limit_) +
                   " allowed at this stage";
        case TransportErrorKind::Crypto: return "crypto: " + crypto_->message();
        case TransportErrorKind::Frame: return "frame: " + frame_->message();
        case TransportErrorKind::Handshake: return "handshake: " + text_;
        case TransportErrorKind::Closed: return "peer closed the connection";
    }
    // Reached only if kind_ holds a value that none of the cases above names.
    return "unknown transport error";
}

}  // namespace core::transport
