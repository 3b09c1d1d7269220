/*
 * Tests the notification texts, the forwarder's order and ending, and the bounded queue's
 * dropping. Recorder logs notifications and page events into one vector, so the tests can check
 * how the two interleave. The engine test renders payloads the way the shell does and compares
 * them with the engine's own JSON text.
 */
#include "events.hpp"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace ui::app {
namespace {

// Records notifications and page events in one sequence, so their order shows.
struct Recorder final : Notifier, Emitter {
    std::vector<std::string> log;
    void show(const std::string& title, const std::string& body) override { log.push_back("notify " + title + " | " + body); }
    void emit(const std::string& event, Json payload) override { log.push_back("emit " + event + " " + payload.dump()); }
};

TEST(Notifications, OfferAndReceiptCarryTheirExactTexts) {
    // Quotes inside the name are kept as they are between the curly quotes, without escaping.
    auto offer = notification_for(Json{{"type", "file_offered"}, {"from", "laptop"}, {"name", "a \"b\".txt"}});
    ASSERT_TRUE(offer);
    EXPECT_EQ(offer->title, "Incoming file");
    EXPECT_EQ(offer->body, "laptop wants to send \u201Ca \"b\".txt\u201D \u2014 open Morrowfeld to accept");
    auto got = notification_for(Json{{"type", "file_received"}, {"from", "laptop"}, {"name", "r.png"}});
    ASSERT_TRUE(got);
    EXPECT_EQ(got->title, "File received");
    EXPECT_EQ(got->body, "\u201Cr.png\u201D from laptop \u2014 saved to Downloads/Morrowfeld");
    // Event types outside the mapping raise nothing, even when they carry `from` and `name`.
    for (const char* type : {"file_progress", "clip_applied", "listening", "error"}) {
        SCOPED_TRACE(type);
        EXPECT_FALSE(notification_for(Json{{"type", type}, {"from", "x"}, {"name", "y"}}));
    }
}

TEST(Notifications, OnlyAnIncomingFileThatFailedHereIsNotified) {
    const auto space = "not enough space in Downloads/Morrowfeld: needs 277 MB, 64 MB free";
    struct Case {
        const char* what;
        Json event;
        std::optional<NotificationText> note;
    } cases[] = {
        {"a failed receive",
         Json{{"type", "file_canceled"}, {"transfer_id", "00"}, {"reason", space}, {"name", "film.mkv"},
              {"direction", "recv"}, {"failed", true}},
         NotificationText{"File not received", std::string("\u201Cfilm.mkv\u201D \u2014 ") + space}},
        {"a failed send: its window showed it",
         Json{{"type", "file_canceled"}, {"transfer_id", "00"}, {"reason", space}, {"name", "film.mkv"},
              {"direction", "send"}, {"failed", true}},
         std::nullopt},
        {"a declined offer", Json{{"type", "file_canceled"}, {"transfer_id", "00"}, {"reason", "declined"}},
         std::nullopt},
        {"failed given as text", Json{{"type", "file_canceled"}, {"transfer_id", "00"}, {"reason", "x"},
                                      {"direction", "recv"}, {"failed", "true"}},
         std::nullopt},
    };
    // Only file_canceled with a boolean true `failed` and direction "recv" notifies; a send, a
    // decline or `failed` given as text do not.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(notification_for(c.event), c.note);
    }
}

TEST(Forwarder, EmitsEveryEventInOrderWithTheNotificationFirst) {
    EventQueue q;
    // "listening" raises no notification, so it yields one emit, and each of the two file events
    // yields a notify and then an emit: five entries.
    q.push(Json{{"type", "listening"}, {"port", 47653}});
    q.push(Json{{"type", "file_offered"}, {"transfer_id", "ab"}, {"from", "pc"}, {"name", "n\"q"}, {"size", 3}});
    q.push(Json{{"type", "file_received"}, {"transfer_id", "ab"}, {"from", "pc"}, {"name", "n"}, {"path", "/p"}});
    q.close();
    Recorder r;
    forward_node_events(q, r, r);
    ASSERT_EQ(r.log.size(), 5u);
    EXPECT_EQ(r.log[0], R"(emit node-event {"type":"listening","port":47653})");
    EXPECT_EQ(r.log[1], "notify Incoming file | pc wants to send \u201Cn\"q\u201D \u2014 open Morrowfeld to accept");
    EXPECT_EQ(r.log[2], R"(emit node-event {"type":"file_offered","transfer_id":"ab","from":"pc","name":"n\"q","size":3})");
    EXPECT_EQ(r.log[3], "notify File received | \u201Cn\u201D from pc \u2014 saved to Downloads/Morrowfeld");
    EXPECT_EQ(r.log[4], R"(emit node-event {"type":"file_received","transfer_id":"ab","from":"pc","name":"n","path":"/p"})");
}

TEST(Forwarder, EngineEventsReachThePageAsTheEnginesOwnText) {
    namespace ev = desktop::base::event;
    // Covers invalid UTF-8, control characters, an embedded NUL and the largest 64-bit value, so
    // the comparison below shows the JSON route loses nothing against the engine's text form.
    const std::vector<desktop::base::NodeEvent> events = {
        ev::Listening{"mac", "0011223344556677", 47653},
        ev::Paired{"a", "012345", desktop::base::PairStatus::NewlyTrusted},
        ev::GroupUpdated{{"b", "c"}},
        ev::HistoryUpdated{},
        ev::FileOffered{"00ff", "J\u00fcrgen\u2019s Mac \U0001F34E", "say \"hi\"\n.txt", 5000000000ULL},
        ev::FileProgress{"00ff", "recv", 0, 18446744073709551615ULL},
        ev::FileReceived{"id", "bad\xff", "a", "/p\xc3"},
        ev::Error{std::string("nul\0x\x1b\x7f", 7)},
    };
    auto [tx, rx] = desktop::base::make_event_queue();
    for (const auto& e : events) desktop::base::emit(tx, e);
    { auto done = std::move(tx); }
    EngineEventSource source(std::move(rx));

    // Rendered as the shell renders a payload for the page.
    struct PageRecorder final : Notifier, Emitter {
        std::vector<std::string> page;
        std::vector<std::string> notes;
        void show(const std::string& title, const std::string&) override { notes.push_back(title); }
        void emit(const std::string& event, Json payload) override {
            // The replace handler turns invalid UTF-8 into replacement characters instead of
            // throwing, which the expected engine text must match.
            page.push_back(event + " " + payload.dump(-1, ' ', false, Json::error_handler_t::replace));
        }
    } r;
    forward_node_events(source, r, r);

    ASSERT_EQ(r.page.size(), events.size());
    for (std::size_t i = 0; i < events.size(); ++i) {
        SCOPED_TRACE(desktop::base::event_type(events[i]));
        EXPECT_EQ(r.page[i], "node-event " + desktop::base::to_json(events[i]));
    }
    // Of the eight events, only the offer and the receipt raise a notification.
    EXPECT_EQ(r.notes, (std::vector<std::string>{"Incoming file", "File received"}));
}

TEST(Forwarder, EndsWhenTheQueueClosesAndSendsNothingAfter) {
    EventQueue q;
    Recorder r;
    // The forwarder blocks in next on its own thread until the push and the close below reach it.
    std::thread t([&] { forward_node_events(q, r, r); });
    q.push(Json{{"type", "listening"}});
    q.close();
    t.join();
    // A push after close is discarded, so the log keeps the single event from before.
    q.push(Json{{"type", "late"}});
    EXPECT_EQ(r.log.size(), 1u);
}

TEST(NotificationQueueTest, HoldsAtMostItsBoundDroppingTheOldestAndNeverWaits) {
    EventQueue q(PENDING_NOTIFICATIONS);
    // Nobody takes anything while a flood of offers comes in, as with a server that
    // does not answer: every push returns at once.
    for (int i = 0; i < 1000; ++i) q.push(Json{{"title", "Incoming file"}, {"body", "offer " + std::to_string(i)}});
    q.close();
    std::vector<std::string> shown;
    while (auto note = q.next()) shown.push_back((*note)["body"].get<std::string>());
    // 1000 pushes into a bound of 16 leave the last 16, offers 984 through 999, in order.
    ASSERT_EQ(shown.size(), PENDING_NOTIFICATIONS);
    for (std::size_t i = 0; i < shown.size(); ++i)
        EXPECT_EQ(shown[i], "offer " + std::to_string(1000 - PENDING_NOTIFICATIONS + i));
    // After close and drain, a late push is dropped and next answers none at once.
    q.push(Json{{"title", "late"}});
    EXPECT_FALSE(q.next());
}

}  // namespace
}  // namespace ui::app
