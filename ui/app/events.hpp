// Engine events to the page and to the desktop. The forwarder is the single
// consumer of the engine's event queue; it runs on a thread of its own and never
// touches the UI: `Emitter` and `Notifier` implementations hand their work to the
// UI thread or to a notification thread themselves.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/event.hpp"

namespace ui::app {

using Json = nlohmann::ordered_json;

// Sends a named event with a JSON payload to the page.
class Emitter {
public:
    virtual ~Emitter() = default;
    virtual void emit(const std::string& event, Json payload) = 0;
};

// Shows a desktop notification with a title and a body; the outcome is not reported.
class Notifier {
public:
    virtual ~Notifier() = default;
    virtual void show(const std::string& title, const std::string& body) = 0;
};

// Where engine events come from: each is the event's JSON object with `type`
// first. `next` blocks; none means no more events will come.
class EventSource {
public:
    virtual ~EventSource() = default;
    virtual std::optional<Json> next() = 0;
};

// A queue whose producers never wait: unbounded, or holding at most `bound` items,
// the oldest waiting one giving way to a new one. Used by the test build's engine
// stand-in, by tests and, bounded, for notifications.
class EventQueue final : public EventSource {
public:
    static constexpr std::size_t UNBOUNDED = 0;
    explicit EventQueue(std::size_t bound = UNBOUNDED) : bound_(bound) {}
    void push(Json event);
    void close();
    std::optional<Json> next() override;

private:
    const std::size_t bound_;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<Json> items_;
    bool closed_ = false;
};

// The engine's event queue as the forwarder reads it: each event as its JSON value,
// handed on without a detour through text. Owns the queue's receiving end.
class EngineEventSource final : public EventSource {
public:
    explicit EngineEventSource(desktop::base::EventReceiver rx) : rx_(std::move(rx)) {}
    std::optional<Json> next() override;

private:
    desktop::base::EventReceiver rx_;
};

struct NotificationText {
    std::string title;
    std::string body;
    bool operator==(const NotificationText&) const = default;
};

// The notification an event raises, if any (a file offer, a received file, or an
// incoming file that failed here).
std::optional<NotificationText> notification_for(const Json& event);

// Notifications waiting for the thread that shows them. A peer can make offers far
// faster than a notification server shows them (one that never answers holds each
// for 25 seconds), so at most this many wait; a new one pushes out the oldest
// waiting, which is the one the user least needs to see.
inline constexpr std::size_t PENDING_NOTIFICATIONS = 16;

// Drains `source` until it closes: for each event, the notification first (when
// it raises one), then `node-event` to the page, in the queue's order.
void forward_node_events(EventSource& source, Notifier& notifier, Emitter& emitter);

}  // namespace ui::app
