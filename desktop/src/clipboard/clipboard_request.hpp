// What the rest of the engine asks of the clipboard thread. The request queue is
// unbounded and multi-producer (sessions, history commands, paste-back); its one
// receiver is the clipboard thread, an ordinary OS thread.
#pragma once

#include <string>
#include <variant>

#include <tl/expected.hpp>

#include "base/channel.hpp"
#include "message/message.hpp"

namespace desktop::clipboard {

// The outcome of a clipboard write: success, or the error text.
using WriteOutcome = tl::expected<void, std::string>;

struct ClipboardRequest {
    // Put a clip on the clipboard: one received from a peer (origin as received),
    // or a history item re-applied (origin = this device).
    struct Apply {
        core::message::Clip clip;
    };
    // Write content and answer on `reply` (a one-slot queue); the paste command
    // waits for the answer a bounded time and may already be gone.
    struct WriteAndReply {
        core::message::ClipContent content;
        base::Sender<WriteOutcome> reply;
    };
    std::variant<Apply, WriteAndReply> kind;
};

using ClipboardSender = base::Sender<ClipboardRequest>;
using ClipboardReceiver = base::Receiver<ClipboardRequest>;

inline std::pair<ClipboardSender, ClipboardReceiver> make_clipboard_queue() {
    return base::make_channel<ClipboardRequest>(0);
}

}  // namespace desktop::clipboard
