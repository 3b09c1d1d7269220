// Paste-back on X11: once a history item is on the clipboard, the window that was
// in front when the history shortcut fired gets it typed in. Runs on the UI
// thread, where the commands run.
#pragma once

#include <functional>
#include <optional>

#include "commands/dispatcher.hpp"
#include "state.hpp"

namespace ui::app {

// The keyboard side of paste-back on X11.
class PasteTarget {
public:
    virtual ~PasteTarget() = default;
    // False when synthetic key events cannot be posted (no XTest).
    virtual bool can_post_keys() = 0;
    // Brings `window` back to the front, waits for it (25 × 10 ms, then 80 ms more)
    // and posts Ctrl+V; with no window posts at once. Runs on its own thread.
    virtual void paste_into(std::optional<unsigned long> window) = 0;
};

// The rest of `clip_history_paste` after the item's clipboard write was confirmed
// (`copied`) or not. Without key events the item stays on the clipboard for the
// user to paste by hand, and the window and the remembered one stay as they are;
// with them the window hides and the remembered window gets Ctrl+V.
commands::PasteResult paste_back(bool copied, FocusState& focus, const std::function<void()>& hide_main,
                                 PasteTarget& target);

}  // namespace ui::app
