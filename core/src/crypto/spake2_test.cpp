/*
 * Checks Spake2 against known-answer vectors from a JSON file and by property. The vector tests
 * fix both secret scalars, so the password scalar, both messages and the keys are reproducible.
 * The other tests use random scalars and check agreement, disagreement, rejection of malformed
 * messages and edge-case passwords.
 */
#include "crypto/spake2.hpp"

#include <gtest/gtest.h>

#include "support/vectors.hpp"

namespace core::crypto {
namespace {

using testsupport::load_json;
using testsupport::unhex;
using testsupport::unhex_array;

constexpr std::string_view IDENTITY = "morrowfeld/v1/pair";

// Derives a second key from the shared key with HKDF under a fixed label, so the vectors pin that
// derivation too; EXPECT_TRUE records a failed expansion without ending the test.
SecretKey pairing_key(const SecretKey& k) {
    SecretKey out;
    EXPECT_TRUE(hkdf_sha256({}, k.view(), "morrowfeld/v1/pair-key", {out.data(), out.size()}));
    return out;
}

TEST(Spake2, BlindingElementIsTheSharedConstant) {
    const auto v = load_json("spake2-symmetric-ed25519.json");
    EXPECT_EQ(to_hex(SPAKE2_BLINDING_ELEMENT), v["S"]);
    EXPECT_EQ(v["identity"], IDENTITY);
}

TEST(Spake2, MatchingPasswordsReproduceKnownAnswers) {
    const auto doc = testsupport::load_json("spake2-symmetric-ed25519.json");
    for (const auto& v : doc["vectors"]) {
        // Vectors flagged mismatch carry two passwords and are handled by the next test.
        if (v.value("mismatch", false)) continue;
        const std::string pw = v["password"];
        SCOPED_TRACE("password '" + pw + "'");
        const Spake2 a = Spake2::start_with_scalar(pw, IDENTITY, unhex_array<32>(v["x_a_le"]));
        const Spake2 b = Spake2::start_with_scalar(pw, IDENTITY, unhex_array<32>(v["x_b_le"]));
        EXPECT_EQ(to_hex(a.password_scalar().view()), v["w_le"]);
        EXPECT_EQ(to_hex(a.message()), v["msg_a"]);
        EXPECT_EQ(to_hex(b.message()), v["msg_b"]);
        auto ka = a.finish(b.message());
        auto kb = b.finish(a.message());
        ASSERT_TRUE(ka && kb);
        EXPECT_EQ(to_hex(ka->view()), v["key"]);
        EXPECT_EQ(to_hex(kb->view()), v["key"]);
        EXPECT_EQ(to_hex(pairing_key(*ka).view()), v["pairing_key"]);
    }
}

TEST(Spake2, MismatchedPasswordsGiveTheKnownDifferentKeys) {
    const auto doc = testsupport::load_json("spake2-symmetric-ed25519.json");
    for (const auto& v : doc["vectors"]) {
        if (!v.value("mismatch", false)) continue;
        const Spake2 a = Spake2::start_with_scalar(v["password_a"].get<std::string>(), IDENTITY,
                                                   unhex_array<32>(v["x_a_le"]));
        const Spake2 b = Spake2::start_with_scalar(v["password_b"].get<std::string>(), IDENTITY,
                                                   unhex_array<32>(v["x_b_le"]));
        EXPECT_EQ(to_hex(a.message()), v["msg_a"]);
        EXPECT_EQ(to_hex(b.message()), v["msg_b"]);
        auto ka = a.finish(b.message());
        auto kb = b.finish(a.message());
        // finish cannot detect a wrong password; it only yields a different key on each side, and
        // the vectors pin both.
        ASSERT_TRUE(ka && kb) << "a wrong code is not a SPAKE2 failure";
        EXPECT_EQ(to_hex(ka->view()), v["key_a"]);
        EXPECT_EQ(to_hex(kb->view()), v["key_b"]);
    }
}

TEST(Spake2, RandomExchangesAgreeOnlyOnEqualCodes) {
    const Spake2 a = Spake2::start("424242", IDENTITY);
    const Spake2 b = Spake2::start("424242", IDENTITY);
    const Spake2 c = Spake2::start("424243", IDENTITY);
    EXPECT_EQ(*a.finish(b.message()), *b.finish(a.message()));
    // Random scalars change every run, so only equality and inequality of the two sides' keys can
    // be checked.
    EXPECT_NE(*a.finish(c.message()), *c.finish(a.message()));
}

TEST(Spake2, RejectsMalformedPeerMessages) {
    const Spake2 a = Spake2::start("123456", IDENTITY);
    const Spake2 b = Spake2::start("123456", IDENTITY);
    Bytes good(b.message().begin(), b.message().end());

    struct Case {
        const char* name;
        Bytes msg;
    };
    std::vector<Case> cases;
    cases.push_back({"32 bytes", Bytes(good.begin(), good.end() - 1)});
    cases.push_back({"34 bytes", [&] { Bytes m = good; m.push_back(0); return m; }()});
    cases.push_back({"side byte A", [&] { Bytes m = good; m[0] = 0x41; return m; }()});
    cases.push_back({"side byte B", [&] { Bytes m = good; m[0] = 0x42; return m; }()});
    // A compressed encoding with y = 1 and a clear sign bit is the neutral element, which
    // is_valid_point rejects.
    cases.push_back({"identity element", [] { Bytes m(33, 0); m[0] = 0x53; m[1] = 1; return m; }()});
    // All 0xff bytes encode a y coordinate above the field prime, so the encoding is not
    // canonical.
    cases.push_back({"all ones (not canonical)", [] { Bytes m(33, 0xff); m[0] = 0x53; return m; }()});
    // A point of order 8 (small-order torsion), never a valid element of the main subgroup.
    cases.push_back({"small order point", [] {
        Bytes m = unhex("53c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a");
        return m;
    }()});
    cases.push_back({"empty", Bytes{}});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(a.finish(c.msg));
    }
    // The unaltered message is accepted, showing that each rejection above comes from its
    // alteration.
    EXPECT_TRUE(a.finish(good));
}

TEST(Spake2, CodeIsComparedAsText) {
    // The leading space is not trimmed, so the two passwords differ and the keys disagree.
    const Spake2 a = Spake2::start(" 123456", IDENTITY);
    const Spake2 b = Spake2::start("123456", IDENTITY);
    EXPECT_NE(*a.finish(b.message()), *b.finish(a.message()));
}

TEST(Spake2, EmptyPasswordStillRuns) {
    const Spake2 a = Spake2::start("", IDENTITY);
    const Spake2 b = Spake2::start("", IDENTITY);
    // The empty password goes through the same hashing and HKDF as any other, so both sides still
    // agree.
    EXPECT_EQ(*a.finish(b.message()), *b.finish(a.message()));
}

}  // namespace
}  // namespace core::crypto
