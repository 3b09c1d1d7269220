// Paste-back on wlroots compositors: one virtual keyboard (zwp_virtual_keyboard_v1),
// made when the program starts and kept for its whole life, types Ctrl+V into the
// window the compositor focuses once the history window is hidden. A keyboard made
// just before typing is not bound by the focused client in time, and a second one
// makes the compositor switch keymaps under the first, so there is only ever one.
//
// Its keymap is the seat's own when the seat has a keyboard (the keymap the
// compositor hands to its clients), else the one xkbcommon builds from the
// XKB_DEFAULT_* settings; Ctrl+V is sent as the keys that give Control and "v" in it.
//
// Threads: the connection is used by the paste thread started here only (after
// open), which waits for paste requests and is joined on destruction.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "paste.hpp"

namespace ui::app {

class WaylandPasteTarget final : public PasteTarget {
public:
    // `display` as for wl_display_connect (null: $WAYLAND_DISPLAY). None, with the
    // reason in `why`, when there is no compositor, or it offers no virtual keyboard.
    static std::unique_ptr<WaylandPasteTarget> open(const char* display, std::string& why);
    ~WaylandPasteTarget() override;

    bool can_post_keys() override;
    // Waits for the compositor to hand focus back (`window` is X11's and means
    // nothing here), then types Ctrl+V; returns at once.
    void paste_into(std::optional<unsigned long> window) override;

    struct Impl;
    explicit WaylandPasteTarget(std::unique_ptr<Impl> impl);

private:
    std::unique_ptr<Impl> impl_;
};

// The keyboard side where no keys can be typed into other programs: the item stays
// on the clipboard and the page says to press Ctrl+V.
class CopyOnlyPasteTarget final : public PasteTarget {
public:
    bool can_post_keys() override { return false; }
    void paste_into(std::optional<unsigned long>) override {}
};

}  // namespace ui::app
