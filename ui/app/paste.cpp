/*
 * Finishes paste-back: it stops when nothing was copied, only copies when key events are
 * unavailable, and otherwise hides the window and pastes.
 */
#include "paste.hpp"

namespace ui::app {

commands::PasteResult paste_back(bool copied, FocusState& focus, const std::function<void()>& hide_main,
                                 PasteTarget& target) {
    if (!copied) return {};
    if (!target.can_post_keys()) return {true, false, true};
    // Taking clears the remembered window, so a later paste posts at once.
    std::optional<unsigned long> window = focus.take();
    hide_main();
    target.paste_into(window);
    return {true, true, false};
}

}  // namespace ui::app
