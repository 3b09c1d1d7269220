// Which clipboard layer serves the session this program runs in, chosen at run time.
//
// Auto takes the Wayland layer when WAYLAND_DISPLAY is set and the compositor offers a
// data-control global (sway and the other wlroots compositors, KDE Plasma), and the X11
// layer otherwise: on plain X11, and on compositors without data control (GNOME), whose
// XWayland bridges the clipboard to X11 programs without focus.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "clipboard/clipboard.hpp"

namespace desktop::clipboard {

enum class Backend { Auto, Wayland, X11 };

struct SystemClipboard {
    std::unique_ptr<Clipboard> clipboard;
    // For logs and the window: "Wayland (zwlr_data_control_manager_v1)", "X11".
    std::string layer;
    // Why Auto left Wayland aside although WAYLAND_DISPLAY was set; empty otherwise.
    std::string wayland_refused;
};

// Unavailable when the layer asked for (for Auto: neither) cannot be opened; the
// error's detail says why in words fit for a log (for Wayland: the missing protocol).
tl::expected<SystemClipboard, ClipboardError> open_system_clipboard(Backend backend);

}  // namespace desktop::clipboard
