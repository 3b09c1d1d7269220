// Start at login through an XDG autostart entry, switched on only when the program
// runs from an installed location. An existing entry is never removed.
#pragma once

#include <optional>
#include <string>

namespace ui::app {

// True when `exe` lies in /usr/bin, /usr/local/bin or `home`/.local/bin (directly).
bool runs_from_installed_location(const std::string& exe, const std::optional<std::string>& home);

// The entry's text: starts `exe` without extra arguments.
std::string autostart_entry(const std::string& exe);

// Writes `config_home`/autostart/morrowfeld.desktop when `exe` is installed (through
// a temporary sibling and a rename). Returns whether an entry was written; failures
// are not reported further.
bool enable_autostart_if_installed(const std::string& exe, const std::optional<std::string>& home,
                                   const std::string& config_home);

// $XDG_CONFIG_HOME, else $HOME/.config; none without either.
std::optional<std::string> config_home_dir();

}  // namespace ui::app
