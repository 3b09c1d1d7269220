/*
 * Implements the event queue, the adapter from the engine's receiver to JSON, the
 * event-to-notification mapping and the forwarding loop. EventQueue guards its items and closed
 * flag with one mutex: producers never wait, while consumers block on the condition variable until
 * an item arrives or the queue closes. Items pushed before close still drain; only then does next
 * answer none, which is what ends forward_node_events.
 */
#include "events.hpp"

namespace ui::app {

void EventQueue::push(Json event) {
    {
        std::lock_guard lock(mutex_);
        if (closed_) return;
        // A full bounded queue drops its oldest waiting item first, so with bound 16 and 16
        // waiting, a 17th push removes the first and the length stays 16. Pushes after close are
        // discarded.
        if (bound_ != UNBOUNDED && items_.size() >= bound_) items_.pop_front();
        items_.push_back(std::move(event));
    }
    // Notifying after the lock is released spares the woken consumer from blocking at once on the
    // mutex.
    ready_.notify_one();
}

void EventQueue::close() {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    // Every waiting consumer must wake to see the closed flag, not just one.
    ready_.notify_all();
}

std::optional<Json> EventQueue::next() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return closed_ || !items_.empty(); });
    // The wait only returns with an empty deque once the queue is closed, so none means closed and
    // drained.
    if (items_.empty()) return std::nullopt;
    Json out = std::move(items_.front());
    items_.pop_front();
    return out;
}

std::optional<Json> EngineEventSource::next() {
    auto ev = rx_.receive_blocking();
    // An empty receive ends the stream and with it the forwarder's loop.
    if (!ev) return std::nullopt;
    return desktop::base::to_json_value(*ev);
}

namespace {

// A missing or non-string member gives an empty string, so the notification text shows a blank
// there instead of failing.
std::string text_member(const Json& event, const char* key) {
    auto it = event.find(key);
    if (it == event.end() || !it->is_string()) return {};
    return it->get<std::string>();
}

// Only a JSON boolean true counts; the string "true" or a missing member gives false.
bool true_member(const Json& event, const char* key) {
    auto it = event.find(key);
    return it != event.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

std::optional<NotificationText> notification_for(const Json& event) {
    if (!event.is_object()) return std::nullopt;
    std::string type = text_member(event, "type");
    if (type == "file_offered") {
        return NotificationText{"Incoming file", text_member(event, "from") + " wants to send \u201C" +
                                                     text_member(event, "name") + "\u201D \u2014 open Morrowfeld to accept"};
    }
    if (type == "file_received") {
        return NotificationText{"File received", "\u201C" + text_member(event, "name") + "\u201D from " +
                                                     text_member(event, "from") + " \u2014 saved to Downloads/Morrowfeld"};
    }
    // A file this device was receiving and could not save: the window may be
    // closed, and the reason says which folder lacked what.
    if (type == "file_canceled" && true_member(event, "failed") && text_member(event, "direction") == "recv") {
        return NotificationText{"File not received",
                                "\u201C" + text_member(event, "name") + "\u201D \u2014 " + text_member(event, "reason")};
    }
    return std::nullopt;
}

void forward_node_events(EventSource& source, Notifier& notifier, Emitter& emitter) {
    // Stops at the first none; for each event, the notification is shown before the page gets it.
    while (std::optional<Json> event = source.next()) {
        if (auto note = notification_for(*event)) notifier.show(note->title, note->body);
        // The event is moved only after notification_for has finished reading it.
        emitter.emit("node-event", std::move(*event));
    }
}

}  // namespace ui::app
