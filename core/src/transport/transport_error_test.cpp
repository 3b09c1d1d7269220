/*
 * Checks that TransportError::message renders every kind with its fixed template, that an
 * operating-system error code reads the same whether it comes from std::system_category or from
 * asio, and that a FrameTooLarge with a bound below MAX_FRAME names that bound. The crypto and
 * frame kinds put the inner error's own message behind their prefix.
 */
#include "transport/transport_error.hpp"

#include <cerrno>
#include <string>
#include <vector>

#include <asio/error.hpp>
#include <gtest/gtest.h>

namespace core::transport {
namespace {

// Each case pairs an error with its exact expected text. The UnknownMessageTag case shows the tag
// value rendered in hex, so 5 appears as 0x5.
TEST(TransportError, RendersEachVariantWithItsTemplate) {
    struct Case {
        TransportError error;
        std::string message;
    };
    const std::vector<Case> cases{
        {TransportError::io("broken pipe"), "io: broken pipe"},
        {TransportError::frame_too_large(16'777'217), "frame of 16777217 bytes exceeds MAX_FRAME (16777216)"},
        {TransportError::crypto(crypto::CryptoError{crypto::CryptoErrorKind::DecryptionFailed}),
         "crypto: decryption failed (wrong key or tampered ciphertext)"},
        {TransportError::crypto(crypto::CryptoError{crypto::CryptoErrorKind::CiphertextTooShort}),
         "crypto: ciphertext too short to contain a nonce"},
        {TransportError::frame(wire::FrameError{wire::FrameErrorKind::Empty}), "frame: empty frame"},
        {TransportError::frame(wire::FrameError{wire::FrameErrorKind::UnknownMessageTag, 5}),
         "frame: unknown sync message tag: 0x5"},
        {TransportError::handshake("wrong PIN or man-in-the-middle"), "handshake: wrong PIN or man-in-the-middle"},
        {TransportError::closed(), "peer closed the connection"},
    };
    for (const auto& c : cases) {
        // Labels any failure with the expected message, so the failing case is known without an
        // index.
        SCOPED_TRACE(c.message);
        EXPECT_EQ(c.error.message(), c.message);
    }
}

// The system_category code and asio's connection_reset must give the same text, number suffix
// included. asio's eof is not an operating-system error, so its text carries no suffix.
TEST(TransportError, OsErrorTextCarriesTheErrorNumber) {
    const std::string expected = "io: Connection reset by peer (os error " + std::to_string(ECONNRESET) + ")";
    EXPECT_EQ(TransportError::io(std::error_code(ECONNRESET, std::system_category())).message(), expected);
    EXPECT_EQ(TransportError::io(asio::error::connection_reset).message(), expected);
    EXPECT_EQ(TransportError::io(asio::error::eof).message(), "io: End of file");
}

// A length of 65570 breaks a limit of 65569 by one byte. Because the limit is not MAX_FRAME, the
// message names the stage's bound instead of MAX_FRAME.
TEST(TransportError, BoundBelowMaxFrameNamesTheBoundThatWasBroken) {
    const auto e = TransportError::frame_too_large(65'570, 65'569);
    EXPECT_EQ(e.kind(), TransportErrorKind::FrameTooLarge);
    EXPECT_EQ(e.length(), 65'570u);
    EXPECT_EQ(e.limit(), 65'569u);
    EXPECT_EQ(e.message(), "frame of 65570 bytes exceeds the 65569 allowed at this stage");
}

}  // namespace
}  // namespace core::transport
