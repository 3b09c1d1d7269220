/*
 * Tests the hello encoding byte for byte, decode's error for each malformed input and the order of
 * its checks, and the 65,535-byte id limit. It also runs the handshake at both ends of a loopback,
 * or against a peer scripted with raw bytes. Successful handshakes are checked for matching keys
 * across sessions and for carrying each message kind both ways, first on the whole stream and then
 * after split. Failing ones are checked for the exact TransportError, for closing the connection,
 * and for sending nothing when the own id is refused.
 */
#include "transport/hello.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/vectors.hpp"
#include "transport/loopback_test_support.hpp"

namespace core::transport {
namespace {

using message::SyncMessage;
using transport_test::bytes_of;
using transport_test::Loopback;
using transport_test::pattern;
using transport_test::read_raw;
using transport_test::read_to_eof;
using transport_test::receive_n;
using transport_test::send_each;
using transport_test::write_raw;

// A deterministic identity whose 32 secret bytes all equal fill, so tests can build distinct
// devices from distinct bytes.
crypto::Identity identity_of(std::uint8_t fill) {
    crypto::Key32 secret{};
    secret.fill(fill);
    return crypto::Identity::from_secret(secret);
}

// Bytes first, first + 1 and so on, so key_bytes(1) holds 1 to 32.
crypto::Key32 key_bytes(std::uint8_t first) {
    crypto::Key32 k{};
    for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(first + i);
    return k;
}

// The declared length n is independent of id, so mismatches can be built: hello_bytes(7, "laptop")
// is 40 bytes where 7 + 34 = 41 are needed. Every key byte is 0xaa, and key_len sets how many
// there are.
Bytes hello_bytes(std::uint16_t n, Bytes id, std::size_t key_len = 32) {
    Bytes b(2 + id.size() + key_len, 0xaa);
    b[0] = static_cast<std::uint8_t>(n >> 8);
    b[1] = static_cast<std::uint8_t>(n);
    std::copy(id.begin(), id.end(), b.begin() + 2);
    return b;
}

TEST(Hello, EncodesLengthIdAndKey) {
    const auto encoded = Hello::encode("laptop", key_bytes(1));
    ASSERT_TRUE(encoded);
    // "laptop" is 6 bytes, so the length prefix is 00 06.
    Bytes expected{0x00, 0x06, 'l', 'a', 'p', 't', 'o', 'p'};
    const auto k = key_bytes(1);
    expected.insert(expected.end(), k.begin(), k.end());
    EXPECT_EQ(*encoded, expected);

    const auto empty = Hello::encode("", key_bytes(1));
    ASSERT_TRUE(empty);
    // Even an empty id costs the 2 length bytes and 32 key bytes.
    EXPECT_EQ(empty->size(), 34u);
}

TEST(Hello, DecodeAcceptsWellFormedAndNamesTheFirstFault) {
    struct Case {
        const char* name;
        Bytes bytes;
        std::optional<std::string> error;  // the whole message; nothing means it decodes
        std::string id;
    };
    // For "length only", n = 0 still requires 34 bytes and only 2 are present. Both UTF-8 failure
    // cases carry correct lengths, so they reach the UTF-8 check.
    const std::vector<Case> cases{
        {"empty id", hello_bytes(0, {}), std::nullopt, ""},
        {"utf-8 id", hello_bytes(6, bytes_of("k\xc3\xb6nig")), std::nullopt, "k\xc3\xb6nig"},
        {"no bytes", {}, "handshake: hello too short", ""},
        {"one byte", {0x00}, "handshake: hello too short", ""},
        {"length only", {0x00, 0x00}, "handshake: hello length mismatch", ""},
        {"n one too large", hello_bytes(7, bytes_of("laptop")), "handshake: hello length mismatch", ""},
        {"n one too small", hello_bytes(5, bytes_of("laptop")), "handshake: hello length mismatch", ""},
        {"31-byte key", hello_bytes(6, bytes_of("laptop"), 31), "handshake: hello length mismatch", ""},
        {"byte after the key", hello_bytes(6, bytes_of("laptop"), 33), "handshake: hello length mismatch", ""},
        {"invalid utf-8 id", hello_bytes(3, {'a', 0xc3, 0x28}), "handshake: device id not utf-8", ""},
        {"overlong utf-8", hello_bytes(2, {0xc0, 0xaf}), "handshake: device id not utf-8", ""},
        // Length checked before the id: a bad id with a bad length is a length error.
        {"mismatch before utf-8", hello_bytes(4, {'a', 0xc3, 0x28}), "handshake: hello length mismatch", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = Hello::decode(c.bytes);
        if (c.error) {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().kind(), TransportErrorKind::Handshake);
            EXPECT_EQ(got.error().message(), *c.error);
        } else {
            ASSERT_TRUE(got) << got.error().message();
            EXPECT_EQ(got->device_id, c.id);
            crypto::Key32 filler{};
            filler.fill(0xaa);
            // Accepted hellos must carry the 0xaa filler from hello_bytes as their key, confirming
            // the key is taken from the last 32 bytes.
            EXPECT_EQ(got->public_key, filler);
        }
    }
}

TEST(Hello, IdOfTheLargestLengthRoundTripsAndALongerOneIsRefused) {
    const std::string largest(65'535, 'x');
    const auto encoded = Hello::encode(largest, key_bytes(9));
    ASSERT_TRUE(encoded);
    // 65,535 + 34 = 65,569, exactly MAX_HELLO.
    EXPECT_EQ(encoded->size(), MAX_HELLO);
    const auto decoded = Hello::decode(*encoded);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->device_id, largest);
    EXPECT_EQ(decoded->public_key, key_bytes(9));

    // One byte past what the u16 prefix can hold.
    const auto refused = Hello::encode(std::string(65'536, 'x'), key_bytes(9));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "handshake: device id longer than 65535 bytes");
}

// Runs the handshake on both ends of one loopback connection at the same moment.
std::pair<tl::expected<HandshakeResult, TransportError>, tl::expected<HandshakeResult, TransportError>>
handshake_both(Loopback& net, const crypto::Identity& ia, const crypto::Identity& ib) {
    // Both handshakes are spawned before run, so each writes its hello while the other does the
    // same, as two devices connecting at once would.
    auto fa = net.spawn(handshake(std::move(net.a), ia, "alpha"));
    auto fb = net.spawn(handshake(std::move(net.b), ib, "beta"));
    net.run();
    return {Loopback::get(fa), Loopback::get(fb)};
}

TEST(Handshake, BothSidesAtOnceGetTheOthersHelloAndTheSameKey) {
    const auto ia = identity_of(0x01);
    const auto ib = identity_of(0x02);
    Loopback net;
    auto [ra, rb] = handshake_both(net, ia, ib);
    ASSERT_TRUE(ra) << ra.error().message();
    ASSERT_TRUE(rb) << rb.error().message();
    EXPECT_EQ(ra->peer, (Hello{"beta", ib.public_key}));
    EXPECT_EQ(rb->peer, (Hello{"alpha", ia.public_key}));
    // Each side derives from its own secret and the other's public key. Both must arrive at the
    // same key, equal to the direct derivation.
    EXPECT_EQ(ra->stream.key(), rb->stream.key());
    EXPECT_EQ(ra->stream.key(), crypto::derive_session_key(ia, ib.public_key).value());

    // The next session between the same two devices uses the same key.
    Loopback again;
    // A new connection between the same identities. The key depends only on the two identities, so
    // it repeats.
    auto [ra2, rb2] = handshake_both(again, ia, ib);
    ASSERT_TRUE(ra2);
    ASSERT_TRUE(rb2);
    EXPECT_EQ(ra2->stream.key(), ra->stream.key());
}

// One message of each kind, including a 1,048,576-byte chunk, so both small and large sealed
// frames cross the session.
std::vector<SyncMessage> every_kind_of_message(const std::string& from, const crypto::Identity& someone) {
    filetransfer::TransferId id{};
    for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(i);
    crypto::Key32 digest{};
    digest.fill(0x5a);
    return {
        message::Clip{from, message::TextContent{"copied on " + from}},
        message::Clip{from, message::ImageContent{message::RGBA_MIME, message::make_rgba(2, 1, pattern(8))}},
        message::Peers{{{"gamma", someone.public_key}, {"delta", key_bytes(3)}}},
        message::NotTrusted{from},
        filetransfer::FileMessage{filetransfer::Offer{id, "report.pdf", 3'000'000, digest, 1u << 20}},
        filetransfer::FileMessage{filetransfer::Accept{id, 1u << 20}},
        filetransfer::FileMessage{filetransfer::Chunk{id, 1u << 20, pattern(1u << 20)}},
        filetransfer::FileMessage{filetransfer::Done{id}},
        filetransfer::FileMessage{filetransfer::Cancel{id, "stopped by " + from}},
    };
}

TEST(Handshake, SessionCarriesEveryKindOfMessageBothWays) {
    const auto ia = identity_of(0x03);
    const auto ib = identity_of(0x04);
    Loopback net;
    auto [ra, rb] = handshake_both(net, ia, ib);
    ASSERT_TRUE(ra && rb);

    // Each side first sends on the whole stream, as a session does before it splits.
    const auto trust_a = SyncMessage{message::Peers{{{"beta", ib.public_key}}}};
    const auto trust_b = SyncMessage{message::Peers{{{"alpha", ia.public_key}}}};
    // All four operations are spawned before one run, so sends and receives on both ends overlap.
    auto pre_a = net.spawn(ra->stream.send(trust_a));
    auto pre_b = net.spawn(rb->stream.send(trust_b));
    auto got_trust_b = net.spawn(ra->stream.recv());
    auto got_trust_a = net.spawn(rb->stream.recv());
    net.run();
    ASSERT_TRUE(Loopback::get(pre_a));
    ASSERT_TRUE(Loopback::get(pre_b));
    EXPECT_EQ(Loopback::get(got_trust_a), trust_a);
    EXPECT_EQ(Loopback::get(got_trust_b), trust_b);

    // split is called on an rvalue stream; the reader and writer it returns carry the rest of the
    // exchange.
    auto [reader_a, writer_a] = std::move(ra->stream).split();
    auto [reader_b, writer_b] = std::move(rb->stream).split();
    const auto from_a = every_kind_of_message("alpha", ib);
    const auto from_b = every_kind_of_message("beta", ia);
    auto sent_a = net.spawn(send_each(writer_a, from_a));
    auto sent_b = net.spawn(send_each(writer_b, from_b));
    auto at_b = net.spawn(receive_n(reader_b, from_a.size()));
    auto at_a = net.spawn(receive_n(reader_a, from_b.size()));
    net.run();
    EXPECT_TRUE(Loopback::get(sent_a));
    EXPECT_TRUE(Loopback::get(sent_b));
    EXPECT_TRUE(Loopback::get(at_b) == from_a);
    EXPECT_TRUE(Loopback::get(at_a) == from_b);
}

// The far end played by hand: what it sends, and whether it reads our hello first.
struct PeerScript {
    // Appears in the SCOPED_TRACE output to name the failing case.
    const char* name;
    Bytes sends;
    // When false, the connection stays open, so the handshake must end by itself through a refused
    // header or the timeout.
    bool close_after = true;
};

// Returns the peer's hello only: the stream cannot outlive the connection's io_context.
tl::expected<Hello, TransportError> against_scripted_peer(const PeerScript& script,
                                                          std::chrono::milliseconds timeout) {
    Loopback net;
    const auto own = identity_of(0x05);
    auto peer = [&]() -> asio::awaitable<bool> {
        // Our hello frame is 4 header bytes + 34 + 5 for "alpha" = 43 bytes. It is read before the
        // script's bytes are written.
        co_await read_raw(net.b, 4 + 34 + 5);  // our hello, id "alpha"
        if (!script.sends.empty()) co_await write_raw(net.b, script.sends);
        if (script.close_after) net.b.shutdown(asio::ip::tcp::socket::shutdown_send);
        co_return true;
    };
    auto result = net.spawn(handshake(std::move(net.a), own, "alpha", timeout));
    auto played = net.spawn(peer());
    net.run(std::chrono::seconds(10));
    EXPECT_TRUE(Loopback::get(played));
    auto got = Loopback::get(result);
    if (!got) return tl::unexpected(got.error());
    return std::move(got->peer);
}

TEST(Handshake, PeerFaultsEndTheHandshakeWithTheirErrors) {
    const Bytes hello_frame_of_wrong_length = [] {
        // Header 00 00 00 23 announces 35 bytes: an id length of 0 and a 33-byte key, one byte
        // more than decode accepts.
        Bytes b{0x00, 0x00, 0x00, 0x23};
        const auto h = hello_bytes(0, {}, 33);
        b.insert(b.end(), h.begin(), h.end());
        return b;
    }();
    struct Case {
        PeerScript script;
        TransportError expected;
    };
    // "closes within the hello" announces 34 bytes and sends one, so the payload read meets end of
    // file and yields Io. 00 01 00 22 announces 65,570, one more than MAX_HELLO, and is refused
    // while the connection stays open, without waiting for payload. The silent and stalled peers
    // keep the connection open until the 300 ms deadline ends the handshake.
    const std::vector<Case> cases{
        {{"closes before its hello", {}}, TransportError::closed()},
        {{"closes within the header", {0x00, 0x00}}, TransportError::closed()},
        {{"closes within the hello", {0x00, 0x00, 0x00, 0x22, 0x00}}, TransportError::io("unexpected end of file")},
        {{"announces more than MAX_FRAME", {0x01, 0x00, 0x00, 0x01}}, TransportError::frame_too_large(16'777'217)},
        {{"announces more than the largest hello", {0x00, 0x01, 0x00, 0x22}, false},
         TransportError::frame_too_large(65'570, MAX_HELLO)},
        {{"malformed hello", hello_frame_of_wrong_length}, TransportError::handshake("hello length mismatch")},
        {{"stays silent", {}, false}, TransportError::handshake("timed out waiting for the peer")},
        {{"sends half a header then stalls", {0x00, 0x00}, false},
         TransportError::handshake("timed out waiting for the peer")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script.name);
        const auto got = against_scripted_peer(c.script, std::chrono::milliseconds(300));
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error(), c.expected) << got.error().message();
    }
}

TEST(Handshake, PeerKeyOfLowOrderFailsTheHandshake) {
    // Such a key makes the shared secret all zero: anyone could key the session.
    for (const auto& point : testsupport::low_order_points()) {
        SCOPED_TRACE(point.name);
        // Header 00 00 00 24 announces 36 bytes: 2 length bytes, 2 id bytes, and the 32-byte point
        // used as the peer's key.
        Bytes frame{0x00, 0x00, 0x00, 0x24, 0x00, 0x02, 'e', 'v'};
        frame.insert(frame.end(), point.u.begin(), point.u.end());
        // Decoding succeeds here, so only the key derivation can refuse it.
        const auto got = against_scripted_peer({"low-order key", frame}, std::chrono::milliseconds(2000));
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error(), TransportError::handshake("peer public key has low order"));
        EXPECT_EQ(got.error().message(), "handshake: peer public key has low order");
    }
}

TEST(Handshake, FailedHandshakeClosesTheConnection) {
    Loopback net;
    const auto own = identity_of(0x06);
    // net.b never writes, so the 200 ms deadline ends the handshake, and read_to_eof collects all
    // that the peer received.
    auto result = net.spawn(handshake(std::move(net.a), own, "alpha", std::chrono::milliseconds(200)));
    auto seen = net.spawn(read_to_eof(net.b));
    net.run(std::chrono::seconds(10));
    ASSERT_FALSE(Loopback::get(result));
    // The peer got our hello frame and then the end of the connection.
    EXPECT_EQ(Loopback::get(seen).size(), 4u + 34u + 5u);
}

TEST(Handshake, IdTooLongIsRefusedBeforeAnythingIsSent) {
    Loopback net;
    const auto own = identity_of(0x07);
    // The id is one byte over the u16 limit, so encoding fails inside handshake before the first
    // write.
    auto result = net.spawn(handshake(std::move(net.a), own, std::string(65'536, 'x')));
    auto seen = net.spawn(read_to_eof(net.b));
    net.run(std::chrono::seconds(10));
    auto got = Loopback::get(result);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "handshake: device id longer than 65535 bytes");
    // The peer sees end of file with no bytes at all.
    EXPECT_TRUE(Loopback::get(seen).empty());
}

}  // namespace
}  // namespace core::transport
