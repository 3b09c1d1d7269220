/*
 * Checks the crypto layer in two ways: against known-answer vectors loaded from protocol.json, and
 * by round trips on random or patterned input. Identity and session-key tests follow key
 * derivation step by step: public key, X25519 shared secret, ordered-key salt, session key and
 * short code. They also check that small-order peer keys are refused. Seal tests cover sealed
 * sizes, nonce freshness, how short input is classified, detection of tampering, and wiping on
 * failure for the in-place and split openers. Each test stands alone and shares no state.
 */
#include "crypto/crypto.hpp"

#include <gtest/gtest.h>

#include "support/vectors.hpp"

namespace core::crypto {
namespace {

using testsupport::load_json;
using testsupport::unhex;
using testsupport::unhex_array;

// Turns 64 hex characters into a 32-byte SecretKey; tests call it with repeated characters to get
// fixed keys.
SecretKey key_of(const std::string& hex) { return SecretKey{unhex_array<32>(hex)}; }

TEST(Identity, PublicKeysMatchKnownAnswers) {
    const auto doc = testsupport::load_json("protocol.json");
    for (const auto& v : doc["x25519_identities"]) {
        SCOPED_TRACE(v["secret"].get<std::string>());
        const auto secret = unhex_array<32>(v["secret"]);
        const Identity id = Identity::from_secret(secret);
        EXPECT_EQ(to_hex(id.public_key), v["public"]);
        // from_secret must keep the secret unclamped, so the raw vector secret must come back byte
        // for byte.
        EXPECT_EQ(id.secret.bytes(), secret) << "the stored secret is never clamped";
    }
}

// The vector's clamped form differs from the raw secret only in bits that X25519 clamping
// overwrites, so both give one public key while the stored secrets still differ.
TEST(Identity, SecretsDifferingOnlyInClampedBitsShareThePublicKey) {
    const auto v = load_json("protocol.json")["x25519_identities"][0];
    const Identity raw = Identity::from_secret(unhex_array<32>(v["secret"]));
    const Identity clamped = Identity::from_secret(unhex_array<32>(v["clamped"]));
    EXPECT_EQ(raw.public_key, clamped.public_key);
    EXPECT_NE(raw.secret, clamped.secret);
}

TEST(SessionKey, MatchesKnownAnswersFromBothSides) {
    const auto doc = testsupport::load_json("protocol.json");
    for (const auto& v : doc["session_keys"]) {
        SCOPED_TRACE(v["session_key"].get<std::string>());
        const Identity a = Identity::from_secret(unhex_array<32>(v["secret_a"]));
        const Key32 b_pub = unhex_array<32>(v["public_b"]);
        // Checks each derivation step on its own before the whole: the raw shared secret, then the
        // salt from ordered_keys.
        EXPECT_EQ(to_hex(x25519(a.secret, b_pub).view()), v["shared_secret"]);
        EXPECT_EQ(to_hex(ordered_keys(a.public_key, b_pub)), v["salt"]);
        const auto key = derive_session_key(a, b_pub);
        ASSERT_TRUE(key);
        EXPECT_EQ(to_hex(key->view()), v["session_key"]);
        EXPECT_FALSE(has_low_order(b_pub));
        EXPECT_EQ(sas_code(a.public_key, b_pub), v["sas_code"]);
        // The short code must not depend on argument order, or two devices would show different
        // digits.
        EXPECT_EQ(sas_code(b_pub, a.public_key), v["sas_code"]);
    }
}

TEST(SessionKey, BothDevicesDeriveTheSameKey) {
    Key32 sa{}, sb{};
    random_bytes(sa);
    random_bytes(sb);
    const Identity a = Identity::from_secret(sa);
    const Identity b = Identity::from_secret(sb);
    // Each side uses only its own secret and the other's public key, so a matching result shows
    // the derivation is symmetric.
    const auto ab = derive_session_key(a, b.public_key);
    const auto ba = derive_session_key(b, a.public_key);
    ASSERT_TRUE(ab && ba);
    EXPECT_EQ(*ab, *ba);
}

TEST(SessionKey, LowOrderPeerKeysAreRefusedAndDetected) {
    const Identity own = Identity::from_secret(unhex_array<32>(
        load_json("protocol.json")["x25519_identities"][0]["secret"].get<std::string>()));
    const auto points = testsupport::low_order_points();
    // The helper must yield 14 named small-order encodings; a shorter list would let a missing
    // case pass without notice.
    ASSERT_EQ(points.size(), 14u);
    for (const auto& [name, point] : points) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(has_low_order(point));
        // x25519 itself does not refuse these points and returns the all-zero secret; the refusal
        // happens only in derive_session_key.
        EXPECT_EQ(x25519(own.secret, point), SecretKey{}) << "the product of a small-order point is zero";
        const auto key = derive_session_key(own, point);
        ASSERT_FALSE(key);
        EXPECT_EQ(key.error().kind(), CryptoErrorKind::LowOrderPoint);
    }
}

TEST(SessionKey, OrdinaryKeysAreNotOfLowOrder) {
    Key32 base{};
    // u = 9 is the X25519 base point, so it must not count as low order.
    base[0] = 9;
    EXPECT_FALSE(has_low_order(base));
    const auto doc = load_json("protocol.json");
    for (const auto& v : doc["x25519_identities"]) {
        EXPECT_FALSE(has_low_order(unhex_array<32>(v["public"].get<std::string>())));
    }
    // Sixty-four public keys from random secrets guard against has_low_order flagging ordinary
    // keys.
    for (int i = 0; i < 64; ++i) {
        Key32 secret{};
        random_bytes(secret);
        EXPECT_FALSE(has_low_order(Identity::from_secret(secret).public_key));
    }
}

TEST(Seal, KnownSealedPayloadsOpen) {
    const auto doc = testsupport::load_json("protocol.json");
    for (const auto& v : doc["sealed_payloads"]) {
        SCOPED_TRACE(v["sealed"].get<std::string>());
        auto opened = decrypt(key_of(v["key"]), unhex(v["sealed"]));
        ASSERT_TRUE(opened) << opened.error().message();
        EXPECT_EQ(to_hex(*opened), v["plaintext"]);
    }
}

TEST(Seal, EmptyPlaintextSealsTo28BytesAndOpensEmpty) {
    const SecretKey k = key_of(std::string(64, '7'));
    const Bytes sealed = encrypt(k, {});
    // 0 plaintext bytes + 12 nonce + 16 tag = 28.
    EXPECT_EQ(sealed.size(), 28u);
    auto opened = decrypt(k, sealed);
    ASSERT_TRUE(opened);
    EXPECT_TRUE(opened->empty());
}

TEST(Seal, TwoSealingsOfOnePlaintextDifferEverywhere) {
    const SecretKey k = key_of(std::string(64, 'a'));
    const Bytes p(100, 0x42);
    const Bytes s1 = encrypt(k, p), s2 = encrypt(k, p);
    // 100 + SEAL_OVERHEAD (28) = 128.
    ASSERT_EQ(s1.size(), 128u);
    EXPECT_FALSE(std::equal(s1.begin(), s1.begin() + 12, s2.begin()));
    // The bytes after the nonce differ too, showing that ciphertext and tag depend on the fresh
    // nonce.
    EXPECT_FALSE(std::equal(s1.begin() + 12, s1.end(), s2.begin() + 12));
}

TEST(Seal, ShortInputsAreRefusedByLength) {
    const SecretKey k = key_of(std::string(64, '1'));
    for (std::size_t n = 0; n < 28; ++n) {
        SCOPED_TRACE(n);
        auto r = decrypt(k, Bytes(n, 0));
        ASSERT_FALSE(r);
        // Below 12 bytes there is no whole nonce, so the input is CiphertextTooShort. From 12 to
        // 27 bytes the nonce is present but the tag cannot authenticate, so it is
        // DecryptionFailed. For example, n = 20 leaves 8 bytes after the nonce, fewer than
        // TAG_LEN.
        EXPECT_EQ(r.error().kind(), n < 12 ? CryptoErrorKind::CiphertextTooShort : CryptoErrorKind::DecryptionFailed);
    }
}

TEST(Seal, AnyFlippedBitOrWrongKeyFailsToOpen) {
    const SecretKey k = key_of(std::string(64, '2'));
    const Bytes sealed = encrypt(k, as_bytes("clipboard text"));
    // One flipped bit in the nonce, ciphertext or tag each fails the same way; the length is
    // unchanged, so the error is never CiphertextTooShort.
    for (std::size_t i = 0; i < sealed.size(); ++i) {
        Bytes t = sealed;
        t[i] ^= 0x01;
        auto r = decrypt(k, t);
        ASSERT_FALSE(r) << "byte " << i;
        EXPECT_EQ(r.error().kind(), CryptoErrorKind::DecryptionFailed);
    }
    auto r = decrypt(key_of(std::string(64, '3')), sealed);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "decryption failed (wrong key or tampered ciphertext)");
}

TEST(Seal, OpeningInPlaceMatchesOpeningIntoANewBuffer) {
    const auto doc = testsupport::load_json("protocol.json");
    for (const auto& v : doc["sealed_payloads"]) {
        SCOPED_TRACE(v["sealed"].get<std::string>());
        Bytes sealed = unhex(v["sealed"]);
        auto opened = decrypt_in_place(key_of(v["key"]), sealed);
        ASSERT_TRUE(opened) << opened.error().message();
        // The returned span must start right after the nonce inside the caller's buffer, which
        // shows no second buffer is used.
        EXPECT_EQ(opened->data(), sealed.data() + NONCE_LEN);
        EXPECT_EQ(to_hex(*opened), v["plaintext"]);
    }
    const SecretKey k = key_of(std::string(64, '4'));
    // The in-place opener classifies short input the same way decrypt does.
    for (std::size_t n = 0; n < 28; ++n) {
        SCOPED_TRACE(n);
        Bytes junk(n, 0);
        auto r = decrypt_in_place(k, junk);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), n < 12 ? CryptoErrorKind::CiphertextTooShort : CryptoErrorKind::DecryptionFailed);
    }
}

TEST(Seal, ATamperedFrameOpenedInPlaceFailsAndKeepsNoPlaintext) {
    const SecretKey k = key_of(std::string(64, '5'));
    const Bytes plain(100'000, 0x5a);
    Bytes sealed = encrypt(k, plain);
    // The last byte belongs to the tag, so the ciphertext stays intact but cannot be
    // authenticated.
    sealed.back() ^= 0x01;  // the tag
    auto r = decrypt_in_place(k, sealed);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), CryptoErrorKind::DecryptionFailed);
    // After failure, none of the 100,000 plaintext bytes (all 0x5a) may remain between the nonce
    // and the tag.
    EXPECT_EQ(std::count(sealed.begin() + NONCE_LEN, sealed.end() - TAG_LEN, 0x5a), 0);
}

TEST(Seal, PartsSealAsTheirJoinedBytes) {
    const SecretKey key = key_of(std::string(64, 'a'));
    Bytes big(3'000'000);
    // The pattern is truncated to a byte, for example i = 9 gives 286 mod 256 = 30, so a part that
    // is misplaced or dropped changes the opened bytes.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 31 + 7);
    const Bytes head = {4, 3, 1, 2, 3};
    struct Case {
        const char* name;
        std::vector<ByteView> parts;
    } cases[] = {
        {"none", {}},
        {"one empty", {ByteView{}}},
        {"head and data", {head, big}},
        {"empty between", {head, ByteView{}, big, ByteView{}}},
        {"data split unevenly", {ByteView(big).first(1), ByteView(big).subspan(1, 65'537), ByteView(big).subspan(65'538)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes joined;
        for (const auto& p : c.parts) joined.insert(joined.end(), p.begin(), p.end());
        Bytes sealed;
        encrypt_parts_into(key, c.parts, sealed);
        // Sealing parts must add exactly the single-buffer overhead, even with no parts or only
        // empty ones.
        ASSERT_EQ(sealed.size(), joined.size() + SEAL_OVERHEAD);
        auto opened = decrypt(key, sealed);
        ASSERT_TRUE(opened);
        EXPECT_EQ(*opened, joined);
    }
}

TEST(Seal, SplitOpeningPutsTheHeadAndTheRestWhereAsked) {
    const SecretKey key = key_of(std::string(64, 'b'));
    Bytes plain(300'000);
    for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<std::uint8_t>(i * 13 + 1);
    const Bytes sealed = encrypt(key, plain);
    // For head lengths 0, 26 and 300,000, rest_for should be asked for 300,000, 299,974 and 0
    // bytes.
    for (const std::size_t head_len : {std::size_t{0}, std::size_t{26}, plain.size()}) {
        SCOPED_TRACE(head_len);
        Bytes head(head_len);
        // Filling rest with 0xee first shows that the callback's span is fully written rather than
        // added to.
        Bytes rest(5, 0xee);  // old content, read over
        std::size_t asked = 0;
        auto opened = decrypt_split(key, sealed, head, [&](std::size_t n) {
            asked = n;
            rest.resize(n);
            return std::span<std::uint8_t>(rest);
        });
        ASSERT_TRUE(opened);
        EXPECT_EQ(asked, plain.size() - head_len);
        head.insert(head.end(), rest.begin(), rest.end());
        EXPECT_EQ(head, plain);
    }

    // Shorter than the head: refused before any room is asked for.
    Bytes head(plain.size() + 1);
    // The head is one byte longer than the plaintext, so the call must fail before rest_for runs.
    bool asked = false;
    auto rest_for = [&](std::size_t) {
        asked = true;
        return std::span<std::uint8_t>{};
    };
    auto short_one = decrypt_split(key, sealed, head, rest_for);
    ASSERT_FALSE(short_one);
    EXPECT_EQ(short_one.error().kind(), CryptoErrorKind::DecryptionFailed);
    EXPECT_FALSE(asked);

    // A tampered payload leaves no plaintext in either piece.
    Bytes tampered = sealed;
    // Offset 100,000 after the nonce lies in the rest, past the 26-byte head. Both pieces must
    // still be zeroed, including the head, which had already been filled.
    tampered[NONCE_LEN + 100'000] ^= 0x01;
    Bytes small(26);
    Bytes rest;
    auto bad = decrypt_split(key, tampered, small, [&](std::size_t n) {
        rest.resize(n);
        return std::span<std::uint8_t>(rest);
    });
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind(), CryptoErrorKind::DecryptionFailed);
    EXPECT_EQ(small, Bytes(26, 0));
    EXPECT_EQ(rest, Bytes(rest.size(), 0));
}

// The exact texts are checked because callers show them as they are.
TEST(CryptoError, RendersEachMessage) {
    EXPECT_EQ(CryptoError{CryptoErrorKind::CiphertextTooShort}.message(), "ciphertext too short to contain a nonce");
    EXPECT_EQ(CryptoError{CryptoErrorKind::DecryptionFailed}.message(),
              "decryption failed (wrong key or tampered ciphertext)");
    EXPECT_EQ(CryptoError{CryptoErrorKind::HkdfExpansion}.message(), "HKDF expansion failed");
    EXPECT_EQ(CryptoError{CryptoErrorKind::LowOrderPoint}.message(),
              "peer public key has low order (all-zero shared secret)");
}

TEST(OrderedKeys, IsSymmetricAndPutsTheSmallerFirst) {
    Key32 a{}, b{};
    a.fill(0x01);
    b.fill(0x01);
    b[31] = 0x02;
    // b differs from a only in its last byte, 0x02 against 0x01, so a comes first and byte 63 of
    // the result is b's last byte.
    EXPECT_EQ(ordered_keys(a, b), ordered_keys(b, a));
    EXPECT_EQ(ordered_keys(a, b)[63], 0x02);
    const auto same = ordered_keys(a, a);
    EXPECT_TRUE(std::equal(same.begin(), same.begin() + 32, same.begin() + 32));
    Key32 hi{};
    // With a signed comparison 0x80 would sort first; unsigned, a's leading 0x01 must lead.
    hi[0] = 0x80;  // compared unsigned: 0x80 sorts after 0x01
    EXPECT_EQ(ordered_keys(hi, a)[0], 0x01);
}

TEST(SasCode, IsAlwaysSixDigits) {
    // Two hundred random pairs check that the code keeps leading zeros and stays at six decimal
    // digits.
    for (int i = 0; i < 200; ++i) {
        Key32 a{}, b{};
        random_bytes(a);
        random_bytes(b);
        const std::string code = sas_code(a, b);
        ASSERT_EQ(code.size(), 6u);
        ASSERT_EQ(code.find_first_not_of("0123456789"), std::string::npos);
    }
}

TEST(Sha256, IncrementalMatchesOneShot) {
    const std::string text = "The quick brown fox jumps over the lazy dog";
    Sha256 h;
    h.update(as_bytes(text.substr(0, 10)));
    // Splitting the text at 10 characters must give the one-shot digest.
    h.update(as_bytes(text.substr(10)));
    EXPECT_EQ(h.finish(), sha256(as_bytes(text)));
    EXPECT_EQ(to_hex(sha256(as_bytes(text))), "d7a8fbb307d7809469ca9abcb0082e4f8d5651e46d3cdb762d02d0bf37c9e592");
    // A second finish with no update is expected to equal the digest of empty input, so finish
    // leaves the hasher fresh.
    EXPECT_EQ(to_hex(h.finish()), to_hex(sha256({})));
}

}  // namespace
}  // namespace core::crypto
