/*
 * Pins the edge cases of the state helpers: flag parsing, the first match, path joining, one-shot
 * takes and the eight-byte cutoff of the key prefix.
 */
#include "state.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace ui::app {
namespace {

TEST(FindSendArg, TakesTheFirstSendInEitherForm) {
    using V = std::vector<std::string>;
    struct Case {
        const char* why;
        V args;
        std::optional<std::string> want;
    };
    // Each case names its reason, so SCOPED_TRACE shows which row failed.
    const Case cases[] = {
        {"flag then path", {"mf", "--send", "a.txt"}, "a.txt"},
        {"flag last", {"mf", "--send"}, std::nullopt},
        {"attached empty is a value", {"mf", "--send="}, ""},
        {"first match wins", {"mf", "--send=a", "--send", "b"}, "a"},
        {"argument after flag taken whatever it is", {"mf", "--send", "--send=a"}, "--send=a"},
        {"look-alikes skipped", {"mf", "--sender", "--Send", "x"}, std::nullopt},
        {"relative path unchanged", {"mf", "--send", "../x/y.txt"}, "../x/y.txt"},
        {"no arguments", {}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(find_send_arg(c.args), c.want);
    }
}

TEST(ResolveAgainst, MakesRelativePathsAbsoluteInTheGivenFolder) {
    EXPECT_EQ(resolve_against("a.txt", "/home/u/docs"), "/home/u/docs/a.txt");
    EXPECT_EQ(resolve_against("../b/c.txt", "/home/u/docs"), "/home/u/b/c.txt");
    EXPECT_EQ(resolve_against("/etc/hosts", "/home/u"), "/etc/hosts");
    // An empty path stays empty even with a working directory given.
    EXPECT_EQ(resolve_against("", "/home/u"), "");
}

TEST(PendingSend, AnswersThePathOnceThenNone) {
    PendingSend p(std::string("/x"));
    EXPECT_EQ(p.take(), "/x");
    EXPECT_EQ(p.take(), std::nullopt);
}

TEST(FocusState, TakeLeavesItEmpty) {
    FocusState f;
    EXPECT_EQ(f.take(), std::nullopt);
    f.store(42ul);
    // A second store overwrites the first, so the take sees only the later window.
    f.store(43ul);
    EXPECT_EQ(f.take(), 43ul);
    EXPECT_EQ(f.take(), std::nullopt);
}

TEST(PublicKeyPrefix, IsTheFirstEightBytesInLowerCaseHex) {
    // The ninth listed byte, 0x99, lies past the cutoff and must not appear; the remaining 23
    // bytes are zero.
    const std::uint8_t key[32] = {0xde, 0xad, 0xbe, 0xef, 0x00, 0x01, 0x0a, 0xff, 0x99};
    EXPECT_EQ(public_key_prefix(key), "deadbeef00010aff");
}

}  // namespace
}  // namespace ui::app
