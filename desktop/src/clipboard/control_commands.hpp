// The history commands that go through the clipboard thread, on a Control: what
// the command interface calls. Header-only, so this unit does not depend on the
// rest of the engine; includers link the engine's node library anyway.
#pragma once

#include "clipboard/clipboard_thread.hpp"
#include "node/control.hpp"

namespace desktop::clipboard {

// True when history item `id` reached the clipboard thread as an Apply.
inline bool clip_history_copy(const node::Control& control, std::uint64_t id) {
    return clip_history_copy(*control.history, *control.clipboard_tx, control.device_id, id);
}

// The clipboard step of the paste command: true only when the item was written and
// the thread said so within a second.
inline bool clip_history_paste_step(const node::Control& control, std::uint64_t id) {
    return clip_history_paste_step(*control.history, *control.clipboard_tx, id, kPasteReplyWait);
}

}  // namespace desktop::clipboard
