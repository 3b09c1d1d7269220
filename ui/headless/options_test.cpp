/*
 * Checks parse_options through a helper that turns a braced list into the vector the span views:
 * the defaults, each mode flag, the first-send rule in both spellings, the millisecond range, and
 * the exact error texts for refused flags and values.
 */
#include "options.hpp"

#include <vector>

#include <gtest/gtest.h>

namespace ui::headless {
namespace {

// The vector parameter lives until parse_options returns, so the span it is given stays valid.
tl::expected<Options, std::string> parse(std::vector<std::string> args) { return parse_options(args); }

TEST(HeadlessOptions, DefaultsAreAvahiMemoryAndNoSecretStore) {
    auto o = parse({});
    ASSERT_TRUE(o);
    EXPECT_EQ(o->discovery, DiscoveryMode::Avahi);
    EXPECT_EQ(o->pasteboard, PasteboardMode::Memory);
    EXPECT_EQ(o->secret_store, SecretStoreMode::None);
    EXPECT_FALSE(o->send);
    EXPECT_FALSE(o->help);
}

TEST(HeadlessOptions, FlagsSelectTheirModes) {
    // --help does not stop the other flags from being applied.
    auto o = parse({"--discovery=none", "--pasteboard=x11", "--secret-store=libsecret", "--help"});
    ASSERT_TRUE(o);
    EXPECT_EQ(o->discovery, DiscoveryMode::None);
    EXPECT_EQ(o->pasteboard, PasteboardMode::X11);
    EXPECT_EQ(o->secret_store, SecretStoreMode::Libsecret);
    EXPECT_TRUE(o->help);
}

TEST(HeadlessOptions, EachPasteboardNamesItsMode) {
    const std::pair<const char*, PasteboardMode> cases[] = {{"--pasteboard=memory", PasteboardMode::Memory},
                                                            {"--pasteboard=x11", PasteboardMode::X11},
                                                            {"--pasteboard=wayland", PasteboardMode::Wayland},
                                                            {"--pasteboard=auto", PasteboardMode::Auto}};
    for (const auto& [arg, mode] : cases) {
        SCOPED_TRACE(arg);
        auto o = parse({arg});
        ASSERT_TRUE(o);
        EXPECT_EQ(o->pasteboard, mode);
    }
}

TEST(HeadlessOptions, SendTakesTheFirstPathInEitherForm) {
    struct Case {
        std::vector<std::string> args;
        std::optional<std::string> send;
    };
    // "--send=" keeps an empty path; after "--send" the next argument is taken whole even when it
    // looks like a flag; a lone "--send" names nothing.
    const Case cases[] = {
        {{"--send", "/a b.txt"}, "/a b.txt"},
        {{"--send=rel/x"}, "rel/x"},
        {{"--send="}, ""},
        {{"--send=a", "--send", "b"}, "a"},
        {{"--send", "--send=a"}, "--send=a"},
        {{"--send"}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.front());
        auto o = parse(c.args);
        ASSERT_TRUE(o);
        EXPECT_EQ(o->send, c.send);
    }
}

TEST(HeadlessOptions, LivenessAndRedialPeriodsAreWholeMillisecondsInRange) {
    auto o = parse({"--ping-ms=200", "--redial-ms=10"});
    ASSERT_TRUE(o);
    EXPECT_EQ(o->ping_interval, std::chrono::milliseconds(200));
    EXPECT_EQ(o->redial_interval, std::chrono::milliseconds(10));
    // Without --ping-ms the interval stays empty rather than taking a default.
    EXPECT_FALSE(parse({})->ping_interval);
    struct Case {
        const char* arg;
        const char* text;
    };
    // 10 and 600000 are the bounds: 9 and 600001 fall outside, "-5" and "1e3" fail the digit
    // check, and twenty nines fail the length check before any conversion.
    const Case bad[] = {
        {"--ping-ms=", "bad --ping-ms '' (10 to 600000)"},
        {"--ping-ms=9", "bad --ping-ms '9' (10 to 600000)"},
        {"--ping-ms=600001", "bad --ping-ms '600001' (10 to 600000)"},
        {"--ping-ms=-5", "bad --ping-ms '-5' (10 to 600000)"},
        {"--redial-ms=1e3", "bad --redial-ms '1e3' (10 to 600000)"},
        {"--redial-ms=99999999999999999999", "bad --redial-ms '99999999999999999999' (10 to 600000)"},
    };
    for (const auto& c : bad) {
        SCOPED_TRACE(c.arg);
        auto r = parse({c.arg});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.text);
    }
}

TEST(HeadlessOptions, UnknownFlagsAndValuesAreRefusedByName) {
    struct Case {
        const char* arg;
        const char* text;
    };
    // Names match case-sensitively, and a flag that only begins like a known one, such as
    // --sender, is refused as unknown.
    const Case cases[] = {
        {"--discovery=bonjour", "unknown discovery 'bonjour' (avahi or none)"},
        {"--pasteboard=mir", "unknown pasteboard 'mir' (memory, x11, wayland or auto)"},
        {"--secret-store=kwallet", "unknown secret store 'kwallet' (none or libsecret)"},
        {"--sender", "unknown argument '--sender'"},
        {"--Discovery=none", "unknown argument '--Discovery=none'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arg);
        auto o = parse({c.arg});
        ASSERT_FALSE(o);
        EXPECT_EQ(o.error(), c.text);
    }
}

}  // namespace
}  // namespace ui::headless
