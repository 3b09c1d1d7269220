/*
 * Opens the clipboard layer for the running session. Asking for Wayland requires WAYLAND_DISPLAY,
 * and asking for X11 goes straight to X11. Auto tries Wayland only when WAYLAND_DISPLAY is set and
 * falls back to X11, recording why Wayland was set aside. A failed X11 open is reported as
 * Unavailable with a message about DISPLAY.
 */
#include "clipboard/system_clipboard.hpp"

#include <cstdlib>

#include "clipboard/wayland_clipboard.hpp"
#include "clipboard/x11_clipboard.hpp"

namespace desktop::clipboard {
namespace {

tl::expected<SystemClipboard, ClipboardError> open_wayland() {
    auto w = WaylandClipboard::open(nullptr);
    if (!w) return tl::unexpected(w.error());
    // The layer name carries the protocol the Wayland layer settled on.
    std::string layer = "Wayland (" + (*w)->protocol() + ")";
    return SystemClipboard{std::move(*w), std::move(layer), {}};
}

tl::expected<SystemClipboard, ClipboardError> open_x11() {
    auto x = X11Clipboard::open(nullptr);
    if (!x) {
        // The X11 error itself is dropped. An unset or empty DISPLAY gives "DISPLAY is not set",
        // and any other value is named in the message.
        const char* display = std::getenv("DISPLAY");
        return tl::unexpected(ClipboardError(
            ClipboardErrorKind::Unavailable,
            display && *display ? std::string("no X server at DISPLAY=") + display : "DISPLAY is not set"));
    }
    return SystemClipboard{std::move(*x), "X11", {}};
}

}  // namespace

tl::expected<SystemClipboard, ClipboardError> open_system_clipboard(Backend backend) {
    switch (backend) {
        case Backend::Wayland: {
            const char* wayland = std::getenv("WAYLAND_DISPLAY");
            if (!wayland || !*wayland)
                return tl::unexpected(ClipboardError(ClipboardErrorKind::Unavailable, "WAYLAND_DISPLAY is not set"));
            return open_wayland();
        }
        case Backend::X11: return open_x11();
        // Auto leaves the switch and falls through to the trials below.
        case Backend::Auto: break;
    }
    std::string refused;
    if (const char* wayland = std::getenv("WAYLAND_DISPLAY"); wayland && *wayland) {
        auto w = open_wayland();
        if (w) return w;
        // Wayland's reason is kept to be joined to X11's, or stored on the result if X11 opens.
        refused = w.error().detail();
    }
    auto x = open_x11();
    if (!x) {
        // If Wayland was not tried or gave no detail, X11's error stands alone. Otherwise both
        // reasons are joined as "wayland reason; no X server at DISPLAY=:0".
        if (refused.empty()) return x;
        return tl::unexpected(ClipboardError(ClipboardErrorKind::Unavailable, refused + "; " + x.error().detail()));
    }
    x->wayland_refused = std::move(refused);
    return x;
}

// Auto is used, and the layer name and Wayland's refusal are dropped.
tl::expected<std::unique_ptr<Clipboard>, ClipboardError> open_system_clipboard() {
    auto opened = open_system_clipboard(Backend::Auto);
    if (!opened) return tl::unexpected(opened.error());
    return std::move(opened->clipboard);
}

}  // namespace desktop::clipboard
