/*
 * Tests the trust store's file format and its entry rules through the public functions only.
 * parse_trust_lines is checked on raw text, and load_trust_store and save_trust_store are checked
 * against a temporary directory. refuse_entry is checked for what may enter, and refusal_reason
 * and shown_id for the text events show. Most tests save a store and load it back, so one round
 * trip checks formatting and parsing together. Table-driven tests run each case under
 * SCOPED_TRACE, so a failure names its case.
 */
#include "trust/trust_store.hpp"

#include <gtest/gtest.h>

#include "base/test_dir.hpp"

namespace desktop::trust {
namespace {

using desktop::testing::read_file;
using desktop::testing::TempDir;
using desktop::testing::write_file;

// A key whose 32 bytes all equal b, so its hex is one digit pair repeated 32 times: key_of(0xaa)
// formats as 64 'a's, which is HEX_A.
Key32 key_of(std::uint8_t b) {
    Key32 k{};
    k.fill(b);
    return k;
}
const std::string HEX_A(64, 'a');  // key_of(0xaa)
// Upper case on purpose: parsing takes either case, so this reads as key_of(0xbb), while saving
// writes lower case.
const std::string HEX_B = std::string(64, 'B');

TEST(TrustStoreFile, LoadsLinesAsTheyAreWrittenAndSkipsMalformedOnes) {
    struct Case {
        const char* name;
        std::string text;
        std::map<std::string, Key32> keys;
    };
    // The cases pin the line grammar: the key is the last field and must be exactly 64 hex digits.
    // The id is everything before the space that precedes the key, with inner spaces kept and
    // extra blanks trimmed. CR and surrounding blanks are ignored, a bad line is dropped without
    // touching its neighbours, and a repeated id keeps the later key.
    const std::vector<Case> cases = {
        {"one entry", "alpha " + HEX_A + "\n", {{"alpha", key_of(0xaa)}}},
        {"no final line feed, CRLF", "alpha " + HEX_A + "\r\nbeta " + HEX_B, {{"alpha", key_of(0xaa)}, {"beta", key_of(0xbb)}}},
        {"two spaces between", "alpha  " + HEX_A + "\n", {{"alpha", key_of(0xaa)}}},
        {"blanks around the line", "  alpha " + HEX_A + "  \n\n", {{"alpha", key_of(0xaa)}}},
        {"upper-case key", "beta " + HEX_B + "\n", {{"beta", key_of(0xbb)}}},
        {"63 digits skipped", "a " + HEX_A.substr(1) + "\nb " + HEX_B + "\n", {{"b", key_of(0xbb)}}},
        {"letter beyond f skipped", "a " + HEX_A.substr(1) + "g\nb " + HEX_B + "\n", {{"b", key_of(0xbb)}}},
        {"no space skipped", "a" + HEX_A + "\nb " + HEX_B + "\n", {{"b", key_of(0xbb)}}},
        {"later line wins", "a " + HEX_A + "\na " + HEX_B + "\n", {{"a", key_of(0xbb)}}},
        {"id holding spaces", "Bob's Mac " + HEX_A + "\n", {{"Bob's Mac", key_of(0xaa)}}},
        {"id holding spaces, key invalid", "Bob's Mac " + HEX_A.substr(2) + "\n", {}},
        {"junk", std::string("\x01\x02 zz\n \n\t\n= =\n"), {}},
        {"empty", "", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Whole maps are compared, so an extra entry from a line that should have been skipped
        // fails the case as surely as a missing one.
        EXPECT_EQ(parse_trust_lines(c.text), c.keys);
    }
}

TEST(TrustStoreFile, MissingFileIsAnEmptyStoreAndUnreadableOneAnError) {
    TempDir dir;
    // A missing file is not an error; the empty store keeps the path so a later save writes there.
    auto store = load_trust_store(dir / "trusted");
    ASSERT_TRUE(store);
    EXPECT_TRUE(store->keys.empty());
    EXPECT_EQ(store->path, dir / "trusted");

    // The \xff byte makes the text invalid UTF-8, and the whole load fails with that IoError kind
    // instead of skipping the line; a directory at the path then fails as a Read error rather than
    // giving an empty store.
    write_file(dir / "trusted", "a\xff " + HEX_A + "\n");
    EXPECT_EQ(load_trust_store(dir / "trusted").error().cause().kind(), base::IoErrorKind::InvalidUtf8);
    std::filesystem::remove(dir / "trusted");
    std::filesystem::create_directory(dir / "trusted");
    EXPECT_EQ(load_trust_store(dir / "trusted").error().kind(), TrustErrorKind::Read);
}

TEST(TrustStoreFile, SavesSortedByIdBytesInLowerCase) {
    TempDir dir;
    // Map order is byte order, so 'Z' (0x5a) sorts before 'a' (0x61) and "ab" before "abc";
    // key_of(0x01) writes as "01" 32 times.
    TrustStore store{dir / "trusted", {{"abc", key_of(0xbb)}, {"ab", key_of(0x01)}, {"Zed", key_of(0xaa)}}};
    ASSERT_TRUE(save_trust_store(store));
    std::string ones;
    for (int i = 0; i < 32; ++i) ones += "01";
    EXPECT_EQ(read_file(dir / "trusted"), "Zed " + HEX_A + "\nab " + ones + "\nabc " + std::string(64, 'b') + "\n");
    // The temporary sibling is gone after a successful save, so it was moved into place rather
    // than left behind.
    EXPECT_FALSE(std::filesystem::exists(dir / "trusted.tmp"));
}

TEST(TrustStoreFile, EmptyStoreSavesAnEmptyFile) {
    TempDir dir;
    write_file(dir / "trusted", "old " + HEX_A + "\n");
    // An empty store still rewrites the file, so the old line does not survive.
    ASSERT_TRUE(save_trust_store(TrustStore{dir / "trusted", {}}));
    EXPECT_EQ(read_file(dir / "trusted"), "");
}

TEST(TrustStoreFile, EveryStorableIdSurvivesSaveAndLoad) {
    TempDir dir;
    TrustStore store{dir / "trusted",
                     {{"Bob's Mac", key_of(1)}, {"Jürgen", key_of(2)}, {"tab\tid", key_of(3)}, {"plain", key_of(4)}}};
    ASSERT_TRUE(save_trust_store(store));
    EXPECT_EQ(load_trust_store(dir / "trusted").value().keys, store.keys);
}

TEST(TrustStoreFile, IdHoldingALineFeedIsLeftOutOfTheFile) {
    TempDir dir;
    // The id's line feed is followed by text shaped like a second entry; because the whole id is
    // left out of the file, no "mallory" entry appears on load and "ok" remains.
    TrustStore store{dir / "trusted", {{"evil\nmallory " + HEX_A, key_of(1)}, {"ok", key_of(2)}}};
    ASSERT_TRUE(save_trust_store(store));
    EXPECT_EQ(load_trust_store(dir / "trusted").value().keys, (std::map<std::string, Key32>{{"ok", key_of(2)}}));
}

TEST(TrustStoreEntries, OnlyIdsTheFileWritesBackExactlyAreTaken) {
    using R = EntryRefusal;
    struct Case {
        const char* name;
        std::string id;
        std::optional<R> refused;
    };
    const std::vector<Case> cases = {
        {"plain", "victim", {}},
        {"inner spaces", "Bob's Mac", {}},
        {"two inner spaces", "a  b", {}},
        {"inner space before key-like digits", "x " + HEX_A, {}},
        {"inner no-break space", "a\u00a0b", {}},
        {"non-ASCII letters", "J\u00fcrgen's \U0001F4BB", {}},
        {"longest", std::string(MAX_DEVICE_ID_BYTES, 'x'), {}},
        {"longest in multi-byte characters", std::string(85, 'x') + [] {
             // 85 'x' plus 85 two-byte é make 85 + 170 = 255 bytes, exactly MAX_DEVICE_ID_BYTES,
             // so the cap counts bytes, not characters.
             std::string s;
             for (int i = 0; i < 85; ++i) s += "\u00e9";
             return s;
         }(), {}},
        {"trailing space", "victim ", R::IdNotStorable},
        {"leading space", " victim", R::IdNotStorable},
        {"inner space then trailing no-break space", "a \u00a0", R::IdNotStorable},
        {"leading ideographic space", "\u3000victim", R::IdNotStorable},
        {"trailing em space", "victim\u2003", R::IdNotStorable},
        {"trailing tab", "victim\t", R::IdNotStorable},
        {"only blanks", "   ", R::IdNotStorable},
        {"empty", "", R::IdNotStorable},
        {"inner line feed", "evil\nvictim " + HEX_A, R::IdNotStorable},
        {"inner carriage return", "vic\rtim", R::IdNotStorable},
        {"inner tab", "vic\ttim", R::IdNotStorable},
        {"NUL", std::string("vic\0tim", 7), R::IdNotStorable},
        {"DEL", "vic\x7ftim", R::IdNotStorable},
        {"C1 next line", "vic\u0085tim", R::IdNotStorable},
        {"line separator", "vic\u2028tim", R::IdNotStorable},
        {"paragraph separator", "vic\u2029tim", R::IdNotStorable},
        {"not UTF-8", "vic\xfftim", R::IdNotStorable},
        {"one byte too long", std::string(MAX_DEVICE_ID_BYTES + 1, 'x'), R::IdTooLong},
        {"longest hello", std::string(65'535, 'x'), R::IdTooLong},
    };
    // refuse_entry only looks at the map, so a bare relative path is enough here; nothing is saved
    // for this store.
    const TrustStore empty{"trusted", {}};
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(refuse_entry(empty, c.id, key_of(0xaa)), c.refused);
        if (c.refused) continue;
        // Written next to the device it could be mistaken for, it reads back as itself.
        TrustStore store{dir / "trusted", {{c.id, key_of(0xaa)}, {"victim", key_of(0xbb)}, {"a", key_of(0xcc)}}};
        // When c.id is "victim", the initializer list keeps the first of the two duplicate keys;
        // this assignment makes the case's key 0xaa whatever the list kept.
        store.keys[c.id] = key_of(0xaa);
        ASSERT_TRUE(save_trust_store(store));
        EXPECT_EQ(load_trust_store(dir / "trusted").value().keys, store.keys);
    }
}

TEST(TrustStoreEntries, TheVictimWithATrailingSpaceNeverOverridesTheVictim) {
    // What the file made of such an entry before it was refused: the attacker's key
    // read back as the victim's.
    TempDir dir;
    TrustStore store{dir / "trusted", {{"victim", key_of(0xbb)}, {"victim ", key_of(0xaa)}}};
    ASSERT_TRUE(save_trust_store(store));
    // "victim" sorts before "victim ", so the second line is read last and, trimmed, replaces 0xbb
    // with 0xaa; refuse_entry keeps such an id out of the store.
    EXPECT_EQ(load_trust_store(dir / "trusted").value().keys.at("victim"), key_of(0xaa));
    EXPECT_EQ(refuse_entry(store, "victim ", key_of(0xaa)), EntryRefusal::IdNotStorable);
}

TEST(TrustStoreEntries, KeysOfLowOrderAndDevicesBeyondTheCapAreRefused) {
    TrustStore store{"trusted", {}};
    Key32 zero{};
    // Both the all-zero key and the key with only its first byte set to 1 are refused as
    // LowOrderKey.
    EXPECT_EQ(refuse_entry(store, "ghost", zero), EntryRefusal::LowOrderKey);
    Key32 one{};
    one[0] = 1;
    EXPECT_EQ(refuse_entry(store, "ghost", one), EntryRefusal::LowOrderKey);

    // Exactly MAX_TRUSTED_DEVICES distinct ids, so the next new id is the first one beyond the
    // cap.
    for (std::size_t i = 0; i < MAX_TRUSTED_DEVICES; ++i) store.keys["device-" + std::to_string(i)] = key_of(0xaa);
    EXPECT_EQ(refuse_entry(store, "one-more", key_of(0xbb)), EntryRefusal::StoreFull);
    // A present device may still take a new key: the store does not grow.
    EXPECT_EQ(refuse_entry(store, "device-7", key_of(0xbb)), std::nullopt);
}

TEST(TrustStoreEntries, ReasonsAndShownIdsReadAsEventsShowThem) {
    EXPECT_EQ(refusal_reason(EntryRefusal::IdNotStorable),
              "the id is empty, has white space at an end or holds a control character");
    EXPECT_EQ(refusal_reason(EntryRefusal::IdTooLong), "the id is longer than 255 bytes");
    EXPECT_EQ(refusal_reason(EntryRefusal::LowOrderKey), "the key has low order");
    EXPECT_EQ(refusal_reason(EntryRefusal::StoreFull), "the trust store already holds 1024 devices");

    EXPECT_EQ(shown_id("victim "), "victim ");
    EXPECT_EQ(shown_id("\u3000victim"), "\\u3000victim");
    EXPECT_EQ(shown_id("evil\nvictim"), "evil\\u000Avictim");
    EXPECT_EQ(shown_id("a\xff" "b"), "a\\xFFb");
    EXPECT_EQ(shown_id("Jürgen"), "Jürgen");
    EXPECT_EQ(shown_id(std::string(SHOWN_ID_CHARS, 'x')), std::string(SHOWN_ID_CHARS, 'x'));
    // An id of exactly SHOWN_ID_CHARS characters comes back whole; a longer one is cut to that
    // many characters and ends with an ellipsis.
    EXPECT_EQ(shown_id(std::string(65'535, 'x')), std::string(SHOWN_ID_CHARS, 'x') + "\u2026");
}

TEST(TrustStoreFile, FailedSaveLeavesTheOldFileWhole) {
    TempDir dir;
    write_file(dir / "trusted", "old " + HEX_A + "\n");
    std::filesystem::create_directory(dir / "trusted.tmp");  // the sibling cannot be written
    auto r = save_trust_store(TrustStore{dir / "trusted", {{"new", key_of(1)}}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), TrustErrorKind::Write);
    // The save failed before anything replaced the file, so the old content remains byte for byte.
    EXPECT_EQ(read_file(dir / "trusted"), "old " + HEX_A + "\n");
}

}  // namespace
}  // namespace desktop::trust
