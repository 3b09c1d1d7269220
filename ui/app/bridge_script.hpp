// The page's global object `window.morrowfeld`, installed before the page's own
// script runs. Program commands go through `invoke`; the shell's own services are
// invoked under names beginning with "shell:", of which only the dialog, updater
// and process ones are permitted.
#pragma once

#include <string>

namespace ui::app {

// The script for a program whose paste-back works (`has_paste_back`).
std::string bridge_script(bool has_paste_back);

// The event the updater's download progress reaches the page's downloadAndInstall on.
inline constexpr const char* UPDATER_PROGRESS_EVENT = "__updater-progress";

}  // namespace ui::app
