/*
 * Checks prefers_dark against a table of hint sets, each with a text naming the hint that should
 * decide, and checks the tray icon file name for both appearances.
 */
#include "appearance.hpp"

#include <gtest/gtest.h>

namespace ui::app {
namespace {

TEST(Appearance, TheFirstHintWithAPreferenceDecides) {
    // Cases build AppearanceHints by aggregate order: portal value, GNOME scheme, GTK theme name,
    // then the GTK dark flag.
    struct Case {
        const char* why;
        AppearanceHints hints;
        bool dark;
    };
    // Most rows set a higher hint against lower ones that it should override or defer to, e.g.
    // portal 2 with every other hint dark still gives light.
    const Case cases[] = {
        {"nothing known is light", {}, false},
        {"portal dark", {1u, std::nullopt, std::nullopt, false}, true},
        {"portal light beats a dark theme name", {2u, "prefer-dark", "Adwaita-dark", true}, false},
        {"portal without preference defers to GNOME", {0u, "prefer-dark", std::nullopt, false}, true},
        {"GNOME light beats a dark theme name", {std::nullopt, "prefer-light", "Adwaita-dark", true}, false},
        {"GNOME default defers to the theme name", {std::nullopt, "default", "Adwaita-dark", false}, true},
        {"theme name with a colon variant", {std::nullopt, std::nullopt, "Yaru:dark", false}, true},
        {"theme name in capitals", {std::nullopt, std::nullopt, "Breeze-Dark", false}, true},
        {"a theme named darkly is not a dark variant", {std::nullopt, std::nullopt, "Darkly", false}, false},
        {"light theme defers to GTK's dark preference", {std::nullopt, std::nullopt, "Adwaita", true}, true},
        {"GTK's dark preference alone", {std::nullopt, std::nullopt, std::nullopt, true}, true},
        {"an unknown portal value defers", {7u, std::nullopt, std::nullopt, false}, false},
    };
    for (const Case& c : cases) {
        // Attaches the case's text to any failure inside this iteration, so a failing row is named
        // in the test output.
        SCOPED_TRACE(c.why);
        EXPECT_EQ(prefers_dark(c.hints), c.dark);
    }
}

TEST(Appearance, EachAppearanceHasItsOwnTrayIcon) {
    EXPECT_EQ(tray_icon_file_name(true), "morrowfeld-tray-dark.png");
    EXPECT_EQ(tray_icon_file_name(false), "morrowfeld-tray-light.png");
}

}  // namespace
}  // namespace ui::app
