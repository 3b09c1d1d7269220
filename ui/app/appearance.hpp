// Which of the desktop's light or dark appearance the program follows, from the hints
// a Linux desktop gives: the settings portal, GNOME's interface settings and GTK's
// own settings. The tray icon picks its variant from the answer (a glyph dark on a
// light panel, light on a dark one), and picks again whenever a hint changes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace ui::app {

struct AppearanceHints {
    // org.freedesktop.appearance color-scheme: 0 no preference, 1 dark, 2 light.
    std::optional<std::uint32_t> portal_color_scheme;
    // org.gnome.desktop.interface color-scheme: "default", "prefer-dark", "prefer-light".
    std::optional<std::string> gnome_color_scheme;
    // GTK's theme name ("Adwaita", "Adwaita-dark", "Yaru:dark", ...).
    std::optional<std::string> gtk_theme_name;
    // gtk-application-prefer-dark-theme.
    bool gtk_prefer_dark = false;
};

// The first hint that states a preference wins, in the order of the fields above;
// a desktop that states none is light.
bool prefers_dark(const AppearanceHints& hints);

// The file name of the tray icon drawn for that appearance.
std::string tray_icon_file_name(bool dark);

}  // namespace ui::app
