/*
 * Decides between the desktop's light and dark appearance by checking the hints in a fixed order,
 * and names the tray icon file that matches the answer.
 */
#include "appearance.hpp"

#include <algorithm>
#include <cctype>

namespace ui::app {

namespace {

// Lowers bytes through unsigned char so values above 127 never reach tolower as negatives;
// "Breeze-Dark" becomes "breeze-dark".
std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// Dark variants of GTK themes are named "<Theme>-dark" (or "-Dark") or "<Theme>:dark".
bool names_dark_theme(const std::string& name) {
    std::string n = lower(name);
    // Matches only at the end of the name, so "Adwaita-dark" and "Yaru:dark" count but "Darkly"
    // does not.
    for (std::string_view suffix : {std::string_view("-dark"), std::string_view(":dark")}) {
        if (n.size() >= suffix.size() && n.compare(n.size() - suffix.size(), suffix.size(), suffix) == 0) return true;
    }
    return false;
}

}  // namespace

bool prefers_dark(const AppearanceHints& hints) {
    // Portal values other than 1 and 2, such as 0 or 7, fall through to the GNOME hint.
    if (hints.portal_color_scheme == 1u) return true;
    if (hints.portal_color_scheme == 2u) return false;
    if (hints.gnome_color_scheme == "prefer-dark") return true;
    if (hints.gnome_color_scheme == "prefer-light") return false;
    if (hints.gtk_theme_name && names_dark_theme(*hints.gtk_theme_name)) return true;
    return hints.gtk_prefer_dark;
}

std::string tray_icon_file_name(bool dark) { return dark ? "morrowfeld-tray-dark.png" : "morrowfeld-tray-light.png"; }

}  // namespace ui::app
