// The clipboard thread: the only code of the program that reads or writes the
// system clipboard. It polls the clipboard's change count every 300 ms (and at once
// when the clipboard layer says another program changed it), turns a
// local copy into a clip that goes to every session on the outbound broadcast and
// into the history, and puts clips from peers (and history items) on the clipboard
// when asked through its request queue.
//
// Threads: `clipboard_thread` runs on one dedicated OS thread started by the run
// loop and owns its Clipboard and its private state; it takes the history lock for
// one push at a time, and shortly after each clip deflates the images it pushed down
// the history without holding the lock. The two history commands run on the caller's
// thread (inflating a packed image there) and reach the clipboard thread only
// through the request queue.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "base/event.hpp"
#include "base/guarded.hpp"
#include "base/sync_queues.hpp"
#include "clipboard/clipboard.hpp"
#include "clipboard/clipboard_request.hpp"
#include "history/history.hpp"
#include "message/message.hpp"

namespace desktop::clipboard {

inline constexpr std::chrono::milliseconds POLL_INTERVAL{300};
// Waits before the first, second and third write attempt.
inline constexpr std::chrono::milliseconds WRITE_WAITS[3] = {std::chrono::milliseconds{0},
                                                             std::chrono::milliseconds{30},
                                                             std::chrono::milliseconds{90}};
// How long after a clip the images it pushed down the history are packed.
inline constexpr std::chrono::milliseconds PACK_DELAY{250};
// How long the paste command waits for the clipboard thread's answer.
inline constexpr std::chrono::milliseconds PASTE_REPLY_WAIT{1000};

// What the thread needs of the engine; every member is a copy or a shared handle.
struct ClipboardContext {
    std::string device_id;
    base::EventSender events;
    base::OutboundSender outbound;  // may be empty: then local clips go nowhere
    std::shared_ptr<history::SharedHistory> history;
    // May be null: then nobody learns the current clip.
    std::shared_ptr<SharedCurrentClip> current{};
    // The program always polls every POLL_INTERVAL; tests stretch it to show what
    // the layer's change notices alone achieve.
    std::chrono::milliseconds poll_interval = POLL_INTERVAL;
};

// The thread body on the session's clipboard. Returns when the request queue is
// closed, or at once (after an `error` event) when there is no clipboard.
void clipboard_thread(ClipboardReceiver requests, std::string device_id, base::EventSender events,
                      base::OutboundSender outbound, std::shared_ptr<history::SharedHistory> history);
void clipboard_thread(ClipboardReceiver requests, ClipboardContext context);

// The same on a given clipboard (null: none available, `unavailable` says why);
// `clipboard` outlives the call. For tests and for a node without a desktop.
void run_clipboard_thread(Clipboard* clipboard, const ClipboardError& unavailable, ClipboardReceiver requests,
                          ClipboardContext context);

// Private state of the thread; exposed for the functions below and their tests.
struct ClipboardState {
    Clipboard* clipboard = nullptr;
    ClipboardContext context;
    std::optional<std::uint64_t> baseline;  // change count last seen
    bool baseline_taken = false;
    std::optional<core::message::Digest> last_digest;  // last clip broadcast or applied
    std::uint32_t read_failures = 0;
    // When the history's older images are next packed; none while nothing waits.
    std::optional<std::chrono::steady_clock::time_point> pack_after;
};

// Up to three attempts (after 0, 30 and 90 ms); the last error text on failure.
// Images must be "image/x-tallowmere-rgba" with a matching size, checked before the
// clipboard is touched.
tl::expected<void, std::string> write_clipboard(Clipboard& clipboard, const core::message::ClipContent& content);

// Handles one request (Apply or WriteAndReply).
void apply_remote_clip(ClipboardState& state, ClipboardRequest request);

// One poll: probe the change count and, when it moved (or is unknown), read.
void probe_and_read(ClipboardState& state);

// Engine side of the history commands. `clip_history_copy`: true when the request
// reached the clipboard thread. `clip_history_paste_step`: true only when the
// thread wrote the item and said so within `wait`.
bool clip_history_copy(history::SharedHistory& history,
                       base::Guarded<std::optional<ClipboardSender>>& clipboard_tx, const std::string& device_id,
                       std::uint64_t id);
bool clip_history_paste_step(history::SharedHistory& history,
                             base::Guarded<std::optional<ClipboardSender>>& clipboard_tx, std::uint64_t id,
                             std::chrono::milliseconds wait = PASTE_REPLY_WAIT);

}  // namespace desktop::clipboard
