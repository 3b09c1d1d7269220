// X11 pieces of the desktop integration: the global history shortcut, the window
// that is in front, and paste-back by synthetic Ctrl+V.
//
// Threads: `HotkeyGrab` and `active_foreign_window` run on the UI thread and use
// GDK's display connection. Each paste runs on its own detached thread with a
// display connection of its own (Xlib connections are not shared across threads).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "paste.hpp"

namespace ui::app {

// Super+Shift+V grabbed on the root window, with the NumLock and CapsLock variants.
// A grab the server refuses (another client holds it) is ignored: the program runs
// without the shortcut. `on_press` runs on the UI thread; releases are dropped.
class HotkeyGrab {
public:
    static std::unique_ptr<HotkeyGrab> install(std::function<void()> on_press);
    ~HotkeyGrab();
    HotkeyGrab(const HotkeyGrab&) = delete;
    HotkeyGrab& operator=(const HotkeyGrab&) = delete;
    bool grabbed() const noexcept { return grabbed_; }

    struct State;

private:
    explicit HotkeyGrab(std::unique_ptr<State> s, bool grabbed);
    std::unique_ptr<State> state_;
    bool grabbed_;
};

// The window `_NET_ACTIVE_WINDOW` names, unless it belongs to this process (its
// `_NET_WM_PID`) or none is known.
std::optional<unsigned long> active_foreign_window();

// Paste-back through EWMH activation and XTest on display `display_name`.
class X11PasteTarget final : public PasteTarget {
public:
    explicit X11PasteTarget(std::string display_name);
    bool can_post_keys() override;
    void paste_into(std::optional<unsigned long> window) override;

private:
    std::string display_name_;
    std::optional<bool> has_xtest_;
};

}  // namespace ui::app
