#include "trust/trust_store.hpp"

#include <gtest/gtest.h>

#include "node/test_dir.hpp"

namespace desktop::trust {
namespace {

using desktop::testing::read_file;
using desktop::testing::TempDir;
using desktop::testing::write_file;

Key32 key_of(std::uint8_t b) {
    Key32 k{};
    k.fill(b);
    return k;
}
const std::string kHexA(64, 'a');  // key_of(0xaa)
const std::string kHexB = std::string(64, 'B');

TEST(TrustStoreFile, LoadsLinesAsTheyAreWrittenAndSkipsMalformedOnes) {
    struct Case {
        const char* name;
        std::string text;
        std::map<std::string, Key32> keys;
    };
    const std::vector<Case> cases = {
        {"one entry", "alpha " + kHexA + "\n", {{"alpha", key_of(0xaa)}}},
        {"no final line feed, CRLF", "alpha " + kHexA + "\r\nbeta " + kHexB, {{"alpha", key_of(0xaa)}, {"beta", key_of(0xbb)}}},
        {"two spaces between", "alpha  " + kHexA + "\n", {{"alpha", key_of(0xaa)}}},
        {"blanks around the line", "  alpha " + kHexA + "  \n\n", {{"alpha", key_of(0xaa)}}},
        {"upper-case key", "beta " + kHexB + "\n", {{"beta", key_of(0xbb)}}},
        {"63 digits skipped", "a " + kHexA.substr(1) + "\nb " + kHexB + "\n", {{"b", key_of(0xbb)}}},
        {"letter beyond f skipped", "a " + kHexA.substr(1) + "g\nb " + kHexB + "\n", {{"b", key_of(0xbb)}}},
        {"no space skipped", "a" + kHexA + "\nb " + kHexB + "\n", {{"b", key_of(0xbb)}}},
        {"later line wins", "a " + kHexA + "\na " + kHexB + "\n", {{"a", key_of(0xbb)}}},
        {"id holding spaces", "Bob's Mac " + kHexA + "\n", {{"Bob's Mac", key_of(0xaa)}}},
        {"id holding spaces, key invalid", "Bob's Mac " + kHexA.substr(2) + "\n", {}},
        {"junk", std::string("\x01\x02 zz\n \n\t\n= =\n"), {}},
        {"empty", "", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parse_trust_lines(c.text), c.keys);
    }
}

TEST(TrustStoreFile, MissingFileIsAnEmptyStoreAndUnreadableOneAnError) {
    TempDir dir;
    auto store = load_trust_store(dir / "trusted");
    ASSERT_TRUE(store);
    EXPECT_TRUE(store->keys.empty());
    EXPECT_EQ(store->path, dir / "trusted");

    write_file(dir / "trusted", "a\xff " + kHexA + "\n");
    EXPECT_EQ(load_trust_store(dir / "trusted").error().cause().kind(), transfer::IoErrorKind::InvalidUtf8);
    std::filesystem::remove(dir / "trusted");
    std::filesystem::create_directory(dir / "trusted");
    EXPECT_EQ(load_trust_store(dir / "trusted").error().kind(), TrustErrorKind::Read);
}

TEST(TrustStoreFile, SavesSortedByIdBytesInLowerCase) {
    TempDir dir;
    TrustStore store{dir / "trusted", {{"abc", key_of(0xbb)}, {"ab", key_of(0x01)}, {"Zed", key_of(0xaa)}}};
    ASSERT_TRUE(save_trust_store(store));
    std::string ones;
    for (int i = 0; i < 32; ++i) ones += "01";
    EXPECT_EQ(read_file(dir / "trusted"), "Zed " + kHexA + "\nab " + ones + "\nabc " + std::string(64, 'b') + "\n");
    EXPECT_FALSE(std::filesystem::exists(dir / "trusted.tmp"));
}

TEST(TrustStoreFile, EmptyStoreSavesAnEmptyFile) {
    TempDir dir;
    write_file(dir / "trusted", "old " + kHexA + "\n");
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
    TrustStore store{dir / "trusted", {{"evil\nmallory " + kHexA, key_of(1)}, {"ok", key_of(2)}}};
    ASSERT_TRUE(save_trust_store(store));
    EXPECT_EQ(load_trust_store(dir / "trusted").value().keys, (std::map<std::string, Key32>{{"ok", key_of(2)}}));
}

TEST(TrustStoreFile, FailedSaveLeavesTheOldFileWhole) {
    TempDir dir;
    write_file(dir / "trusted", "old " + kHexA + "\n");
    std::filesystem::create_directory(dir / "trusted.tmp");  // the sibling cannot be written
    auto r = save_trust_store(TrustStore{dir / "trusted", {{"new", key_of(1)}}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), TrustErrorKind::Write);
    EXPECT_EQ(read_file(dir / "trusted"), "old " + kHexA + "\n");
}

}  // namespace
}  // namespace desktop::trust
