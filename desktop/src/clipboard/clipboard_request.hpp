// What the rest of the engine asks of the clipboard thread. The request queue is
// unbounded and multi-producer (sessions, history commands, paste-back); its one
// receiver is the clipboard thread, an ordinary OS thread.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <variant>

#include <tl/expected.hpp>

#include "base/channel.hpp"
#include "base/guarded.hpp"
#include "message/message.hpp"

namespace desktop::clipboard {

// The outcome of a clipboard write: success, or the error text.
using WriteOutcome = tl::expected<void, std::string>;

struct ClipboardRequest {
    // Put a clip on the clipboard: one received from a peer (origin as received),
    // or a history item re-applied (origin = this device).
    struct Apply {
        core::message::Clip clip;
        // For a clip a peer sent again when its session came back: how long ago it
        // was copied there. It is not applied when this device's own clip is newer.
        std::optional<std::chrono::milliseconds> age{};
    };
    // Write content and answer on `reply` (a one-slot queue); the paste command
    // waits for the answer a bounded time and may already be gone.
    struct WriteAndReply {
        core::message::ClipContent content;
        base::Sender<WriteOutcome> reply;
    };
    std::variant<Apply, WriteAndReply> kind;
};

// The clip the clipboard holds as far as the clipboard thread knows: the last one
// it broadcast or applied, and when. Written by the clipboard thread only; sessions
// read it when a lost device comes back, to send it what it missed.
struct CurrentClip {
    core::message::Clip clip;
    std::chrono::steady_clock::time_point at;
};
using SharedCurrentClip = base::Guarded<std::optional<CurrentClip>>;

using ClipboardSender = base::Sender<ClipboardRequest>;
using ClipboardReceiver = base::Receiver<ClipboardRequest>;

inline std::pair<ClipboardSender, ClipboardReceiver> make_clipboard_queue() {
    return base::make_channel<ClipboardRequest>(0);
}

}  // namespace desktop::clipboard
