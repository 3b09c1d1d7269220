/*
 * Tests pairing over a real loopback connection. It checks the pairing-key derivation against
 * known answers, runs two honest handshakes together on one io_context, and plays the far end by
 * hand with malformed, oversized, truncated or absent frames. Each scripted case checks the
 * returned error. Through the peer's read_to_eof, it also checks that our side closed the
 * connection and how many bytes it sent after its first pairing message. Results come back through
 * Loopback slots, so a handshake that never ends within the run bound fails with "task did not
 * finish in time" instead of hanging.
 */
#include "transport/pairing.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "crypto/spake2.hpp"
#include "support/vectors.hpp"
#include "transport/loopback_test_support.hpp"

namespace core::transport {
namespace {

using transport_test::Loopback;
using transport_test::read_raw;
using transport_test::read_to_eof;
using transport_test::write_raw;

using PairResult = tl::expected<Hello, TransportError>;

// Every byte of the secret is the fill value, so each fill gives a fixed, distinct identity; the
// tests use a different fill per side.
crypto::Identity identity_of(std::uint8_t fill) {
    crypto::Key32 secret{};
    secret.fill(fill);
    return crypto::Identity::from_secret(secret);
}

TEST(PairingKey, MatchesTheKnownAnswers) {
    const auto doc = testsupport::load_json("spake2-symmetric-ed25519.json");
    int checked = 0;
    for (const auto& v : doc["vectors"]) {
        // Vectors without a pairing key cover only SPAKE2 itself and are skipped here.
        if (!v.contains("pairing_key")) continue;
        SCOPED_TRACE(v["password"].get<std::string>());
        const crypto::SecretKey spake_key{testsupport::unhex_array<32>(v["key"].get<std::string>())};
        EXPECT_EQ(crypto::to_hex(derive_pairing_key(spake_key).view()), v["pairing_key"].get<std::string>());
        ++checked;
    }
    // Guards against a vector file with no pairing keys, which would otherwise pass with nothing
    // checked.
    EXPECT_GT(checked, 0);
}

std::pair<PairResult, PairResult> pair_both(const std::string& code_a, const std::string& code_b,
                                           const crypto::Identity& ia, const crypto::Identity& ib) {
    Loopback net;
    // Both handshakes share one single-threaded io_context. That works only because each writes
    // before it reads; if both read first, neither would progress and the run would hit its bound.
    auto fa = net.spawn(pair_handshake(std::move(net.a), code_a, ia, "joiner"));
    auto fb = net.spawn(pair_handshake(std::move(net.b), code_b, ib, "host"));
    net.run();
    return {Loopback::get(fa), Loopback::get(fb)};
}

TEST(PairHandshake, EqualCodesGiveEachSideTheOthersHello) {
    const auto ia = identity_of(0x21);
    const auto ib = identity_of(0x22);
    auto [a, b] = pair_both("482913", "482913", ia, ib);
    ASSERT_TRUE(a) << a.error().message();
    ASSERT_TRUE(b) << b.error().message();
    EXPECT_EQ(*a, (Hello{"host", ib.public_key}));
    EXPECT_EQ(*b, (Hello{"joiner", ia.public_key}));
}

TEST(PairHandshake, DifferentCodesFailOnBothSidesAsWrongPin) {
    const auto ia = identity_of(0x23);
    const auto ib = identity_of(0x24);
    for (const auto& [code_a, code_b] : std::vector<std::pair<std::string, std::string>>{
             {"482913", "482914"}, {" 482913", "482913"}, {"482913", "482913 "}}) {
        SCOPED_TRACE("'" + code_a + "' vs '" + code_b + "'");
        auto [a, b] = pair_both(code_a, code_b, ia, ib);
        ASSERT_FALSE(a);
        ASSERT_FALSE(b);
        EXPECT_EQ(a.error().message(), "handshake: wrong PIN or man-in-the-middle");
        EXPECT_EQ(b.error().message(), "handshake: wrong PIN or man-in-the-middle");
    }
}

TEST(PairHandshake, APeerKeyOfLowOrderFailsTheExchangeWithTheRightCode) {
    const auto honest = identity_of(0x28);
    for (const auto& point : testsupport::low_order_points()) {
        SCOPED_TRACE(point.name);
        // The other side knows the code but offers a key no session could be keyed by.
        crypto::Identity planted = identity_of(0x29);
        planted.public_key = point.u;
        // Both sides know the code, so the only fault is the planted key. Only the honest side
        // receives that key, so only its result is checked.
        auto [a, b] = pair_both("482913", "482913", honest, planted);
        ASSERT_FALSE(a);
        EXPECT_EQ(a.error(), TransportError::handshake("peer public key has low order"));
    }
}

// The far end played by hand. It reads our pairing message first, then sends
// `sends`; `honest_round` makes it answer with a real pairing message for `code`
// before `sends`, which then stands for its sealed hello. Afterwards it reads until
// we close, which must happen on every way out.
struct PeerScript {
    const char* name;
    Bytes sends;
    bool honest_round = false;
    bool close_after = false;
};

struct Outcome {
    PairResult result;
    Bytes seen_after_our_message;
};

Outcome against_scripted_peer(const PeerScript& script, std::chrono::milliseconds timeout) {
    Loopback net;
    const auto own = identity_of(0x25);
    const std::string code = "123456";
    auto peer = [&]() -> asio::awaitable<Bytes> {
        // Consumes our framed pairing message: a 4-byte length plus the 33-byte message.
        // seen_after_our_message then counts only what we send later.
        co_await read_raw(net.b, 4 + 33);
        if (script.honest_round) {
            // An honest round needs a real SPAKE2 message for the same code. Then our side derives
            // a working key and moves on to sending its sealed hello.
            const auto spake = crypto::Spake2::start(code, PAIR_IDENTITY);
            co_await write_frame(net.b, spake.message());
        }
        if (!script.sends.empty()) co_await write_raw(net.b, script.sends);
        // Half-closing the peer's send side makes our next read see end of stream, giving
        // TransportError::closed.
        if (script.close_after) net.b.shutdown(asio::ip::tcp::socket::shutdown_send);
        co_return co_await read_to_eof(net.b);
    };
    // The handshake's own timeout (300 ms in the tests) is far below the 10 s run bound. So
    // silent-peer cases end with TIMED_OUT, not an unfinished task.
    auto result = net.spawn(pair_handshake(std::move(net.a), code, own, "joiner", timeout));
    auto seen = net.spawn(peer());
    net.run(std::chrono::seconds(10));
    return {Loopback::get(result), Loopback::get(seen)};
}

Bytes frame_of(Bytes payload) {
    // The length prefix is big-endian: a 33-byte payload gives 00 00 00 21, matching what
    // read_frame expects.
    const auto n = static_cast<std::uint32_t>(payload.size());
    Bytes b{static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 8),
            static_cast<std::uint8_t>(n)};
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

Bytes message_with(std::uint8_t side, Bytes element) {
    Bytes m{side};
    m.insert(m.end(), element.begin(), element.end());
    return m;
}

TEST(PairHandshake, PeerFaultsEndTheExchangeWithTheirErrorsAndCloseTheConnection) {
    const Bytes valid_element = [] {
        // The first byte of a pairing message is the side byte. Dropping it leaves a valid 32-byte
        // element for building messages with a wrong side byte or a wrong length.
        const auto m = crypto::Spake2::start("123456", PAIR_IDENTITY).message();
        return Bytes(m.begin() + 1, m.end());
    }();
    Bytes identity_point(32, 0);
    identity_point[0] = 0x01;

    struct Case {
        PeerScript script;
        TransportError expected;
        std::size_t we_sent_after_message;  // bytes the peer sees after our pairing message
    };
    // Headers with no payload test the size check alone: 00 00 00 22 announces 34 bytes, one over
    // the 33-byte limit, so it is refused before any payload is awaited. 01 00 00 01 announces
    // 16,777,217 bytes, over MAX_FRAME.
    const std::vector<Case> cases{
        {{"closes before its message", {}, false, true}, TransportError::closed(), 0},
        {{"side byte A", frame_of(message_with(0x41, valid_element))}, TransportError::handshake("spake2 exchange failed"), 0},
        {{"side byte B", frame_of(message_with(0x42, valid_element))}, TransportError::handshake("spake2 exchange failed"), 0},
        {{"32-byte message", frame_of(valid_element)}, TransportError::handshake("spake2 exchange failed"), 0},
        {{"empty message", frame_of({})}, TransportError::handshake("spake2 exchange failed"), 0},
        {{"element not in the group", frame_of(message_with(0x53, identity_point))},
         TransportError::handshake("spake2 exchange failed"), 0},
        {{"message longer than 33 bytes", {0x00, 0x00, 0x00, 0x22}}, TransportError::frame_too_large(34, 33), 0},
        {{"message over MAX_FRAME", {0x01, 0x00, 0x00, 0x01}}, TransportError::frame_too_large(16'777'217), 0},
        {{"stays silent", {}}, TransportError::handshake("timed out waiting for the peer"), 0},
        // After an honest first round our sealed hello (4 + 28 + 6 + 34 bytes) is on the wire.
        {{"closes before its sealed hello", {}, true, true}, TransportError::closed(), 72},
        {{"sealed hello of garbage", frame_of(Bytes(60, 0x77)), true},
         TransportError::handshake("wrong PIN or man-in-the-middle"), 72},
        {{"sealed hello too short for a nonce", frame_of(Bytes(5, 0x77)), true},
         TransportError::handshake("wrong PIN or man-in-the-middle"), 72},
        {{"sealed hello over its largest size", {0x00, 0x01, 0x00, 0x3e}, true},
         TransportError::frame_too_large(MAX_SEALED_HELLO + 1, MAX_SEALED_HELLO), 72},
        {{"silent after the first round", {}, true}, TransportError::handshake("timed out waiting for the peer"), 72},
    };
    // Every case fails in its first or second round; a count of 0 means nothing followed our
    // pairing message, and 72 means exactly our sealed hello did.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script.name);
        const auto out = against_scripted_peer(c.script, std::chrono::milliseconds(300));
        ASSERT_FALSE(out.result);
        EXPECT_EQ(out.result.error(), c.expected) << out.result.error().message();
        // read_to_eof finished, so the connection was closed by our side.
        EXPECT_EQ(out.seen_after_our_message.size(), c.we_sent_after_message);
    }
}

TEST(PairHandshake, ConnectionIsClosedAfterASuccessfulExchange) {
    const auto ia = identity_of(0x26);
    const auto ib = identity_of(0x27);
    Loopback net;
    auto fa = net.spawn(pair_handshake(std::move(net.a), "555111", ia, "joiner"));
    // The other side plays the exchange with the same steps, then waits for the close.
    auto host = [&]() -> asio::awaitable<Bytes> {
        const auto spake = crypto::Spake2::start("555111", PAIR_IDENTITY);
        co_await write_frame(net.b, spake.message());
        auto theirs = co_await read_frame(net.b, MAX_PAIRING_MESSAGE);
        const auto key = derive_pairing_key(*spake.finish(*theirs));
        co_await write_frame(net.b, crypto::encrypt(key, *Hello::encode("host", ib.public_key)));
        auto sealed = co_await read_frame(net.b, MAX_SEALED_HELLO);
        EXPECT_EQ(*Hello::decode(*crypto::decrypt(key, *sealed)), (Hello{"joiner", ia.public_key}));
        co_return co_await read_to_eof(net.b);
    };
    auto fb = net.spawn(host());
    net.run();
    auto a = Loopback::get(fa);
    ASSERT_TRUE(a) << a.error().message();
    EXPECT_EQ(*a, (Hello{"host", ib.public_key}));
    // An empty result means the joiner sent nothing after its sealed hello. The read ended only
    // because the joiner closed the socket.
    EXPECT_TRUE(Loopback::get(fb).empty());
}

}  // namespace
}  // namespace core::transport
