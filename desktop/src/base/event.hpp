// The engine's reports. Every producer (run loop, dial tasks, sessions, pairing,
// the clipboard thread, transfers) holds an `EventSender` and sends without
// waiting; the one `EventReceiver` belongs to the event forwarder.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/channel.hpp"

namespace desktop::base {

// How a pairing changed the trust store.
enum class PairStatus {
    NewlyTrusted,  // "newly_trusted": the device was not trusted before
    Known,         // "known": it was, with the same key
    Updated,       // "updated": it was, with another key, now replaced
};

const char* pair_status_text(PairStatus s) noexcept;

namespace event {

struct Listening {
    std::string device_id;
    std::string public_key;  // 16 lower-case hex digits: the first 8 key bytes
    std::uint16_t port = 0;
    bool operator==(const Listening&) const = default;
};
struct Discovered {
    std::string device_id;
    bool operator==(const Discovered&) const = default;
};
struct Connecting {
    std::string device_id;
    bool operator==(const Connecting&) const = default;
};
struct Paired {
    std::string device_id;
    std::string code;
    PairStatus status = PairStatus::Known;
    bool operator==(const Paired&) const = default;
};
struct PairFailed {
    std::string device_id;
    std::string reason;
    bool operator==(const PairFailed&) const = default;
};
struct TrustConflict {
    std::string device_id;
    bool operator==(const TrustConflict&) const = default;
};
struct GroupUpdated {
    std::vector<std::string> added;
    bool operator==(const GroupUpdated&) const = default;
};
struct Disconnected {
    std::string device_id;
    bool operator==(const Disconnected&) const = default;
};
struct ClipBroadcast {
    std::string kind;
    bool operator==(const ClipBroadcast&) const = default;
};
struct ClipApplied {
    std::string from;
    std::string kind;
    bool operator==(const ClipApplied&) const = default;
};
struct HistoryUpdated {
    bool operator==(const HistoryUpdated&) const = default;
};
struct FileOffered {
    std::string transfer_id;
    std::string from;
    std::string name;
    std::uint64_t size = 0;
    bool operator==(const FileOffered&) const = default;
};
struct FileProgress {
    std::string transfer_id;
    std::string direction;  // "send" or "recv"
    std::uint64_t transferred = 0;
    std::uint64_t total = 0;
    bool operator==(const FileProgress&) const = default;
};
struct FileSent {
    std::string transfer_id;
    std::string name;
    std::string to;
    bool operator==(const FileSent&) const = default;
};
struct FileReceived {
    std::string transfer_id;
    std::string name;
    std::string from;
    std::string path;
    bool operator==(const FileReceived&) const = default;
};
struct FileCanceled {
    std::string transfer_id;
    std::string reason;
    // Set when the transfer failed (this side could not go on, or the receiver
    // refused the file), not when a person canceled or declined it: which file and
    // which way it went, so that a window that never showed the transfer can.
    std::string name{};
    std::string direction{};  // "send" or "recv"; empty with `failed` false
    bool failed = false;
    bool operator==(const FileCanceled&) const = default;
};
struct Error {
    std::string message;
    bool operator==(const Error&) const = default;
};
// A trusted device's session ended by itself (the connection failed or fell
// silent) and the node is trying to reach it again; `since` is when it was last
// heard from, in milliseconds since the Unix epoch.
struct Reconnecting {
    std::string device_id;
    std::int64_t since = 0;
    bool operator==(const Reconnecting&) const = default;
};
// A device that has been reconnecting for long: the node keeps trying, more slowly.
struct Unreachable {
    std::string device_id;
    std::int64_t since = 0;
    bool operator==(const Unreachable&) const = default;
};

}  // namespace event

// The kinds, in their declared order (the index is stable; later kinds go last).
using NodeEvent = std::variant<event::Listening, event::Discovered, event::Connecting, event::Paired,
                               event::PairFailed, event::TrustConflict, event::GroupUpdated, event::Disconnected,
                               event::ClipBroadcast, event::ClipApplied, event::HistoryUpdated, event::FileOffered,
                               event::FileProgress, event::FileSent, event::FileReceived, event::FileCanceled,
                               event::Error, event::Reconnecting, event::Unreachable>;

// The JSON `type` of an event: "listening" … "error".
const char* event_type(const NodeEvent& e) noexcept;

// The page's form: one JSON object, `type` first, then the fields in order, no
// whitespace, control characters escaped (short forms or \u00xx), everything else
// (non-ASCII included) as UTF-8. Text that is not valid UTF-8 has each bad
// sequence replaced by U+FFFD, so this never fails.
std::string to_json(const NodeEvent& e);

// The same object as a JSON value, for a consumer that hands events on as JSON
// rather than as text (the window's event forwarder). Its strings are the events'
// own bytes: rendered compact with invalid UTF-8 replaced, it is `to_json`'s text.
nlohmann::ordered_json to_json_value(const NodeEvent& e);

// Unbounded; a send never waits and may come from any thread.
using EventSender = Sender<NodeEvent>;
using EventReceiver = Receiver<NodeEvent>;

inline std::pair<EventSender, EventReceiver> make_event_queue() { return make_channel<NodeEvent>(0); }

// Sends and ignores a closed queue: every emitter treats a missing forwarder alike.
inline void emit(const EventSender& events, NodeEvent e) {
    if (events) (void)events.try_send(std::move(e));
}

}  // namespace desktop::base
