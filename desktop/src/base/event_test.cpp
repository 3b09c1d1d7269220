/*
 * Pins to_json's exact text for the listed event kinds and its escaping and UTF-8 rules, then
 * checks how the event queue closes through make_event_queue and emit. Each expected string is
 * compared whole, so key order, the absence of whitespace and every escape are asserted together.
 */
#include "base/event.hpp"

#include <thread>

#include <gtest/gtest.h>

namespace desktop::base {
namespace {

// name serves only as the SCOPED_TRACE label identifying a failing case.
struct JsonCase {
    const char* name;
    NodeEvent event;
    std::string json;
};

// FileCanceled with failed false writes only transfer_id and reason; with failed true it adds
// name, direction and failed. 5000000000 exceeds 32 bits, and the largest uint64_t total must
// print exactly.
TEST(NodeEventJson, EveryKindHasItsExactForm) {
    const std::vector<JsonCase> cases = {
        {"listening", event::Listening{"mac", "0011223344556677", 47653},
         R"({"type":"listening","device_id":"mac","public_key":"0011223344556677","port":47653})"},
        {"discovered", event::Discovered{"a"}, R"({"type":"discovered","device_id":"a"})"},
        {"connecting", event::Connecting{"a"}, R"({"type":"connecting","device_id":"a"})"},
        {"paired new", event::Paired{"a", "012345", PairStatus::NewlyTrusted},
         R"({"type":"paired","device_id":"a","code":"012345","status":"newly_trusted"})"},
        {"paired known", event::Paired{"a", "1", PairStatus::Known},
         R"({"type":"paired","device_id":"a","code":"1","status":"known"})"},
        {"paired updated", event::Paired{"a", "1", PairStatus::Updated},
         R"({"type":"paired","device_id":"a","code":"1","status":"updated"})"},
        {"pair_failed", event::PairFailed{"(incoming)", "wrong code"},
         R"j({"type":"pair_failed","device_id":"(incoming)","reason":"wrong code"})j"},
        {"trust_conflict", event::TrustConflict{"a"}, R"({"type":"trust_conflict","device_id":"a"})"},
        {"group_updated", event::GroupUpdated{{"b", "c"}}, R"({"type":"group_updated","added":["b","c"]})"},
        {"disconnected", event::Disconnected{"a"}, R"({"type":"disconnected","device_id":"a"})"},
        {"clip_broadcast", event::ClipBroadcast{"image"}, R"({"type":"clip_broadcast","kind":"image"})"},
        {"clip_applied", event::ClipApplied{"a", "text"}, R"({"type":"clip_applied","from":"a","kind":"text"})"},
        {"history_updated", event::HistoryUpdated{}, R"({"type":"history_updated"})"},
        {"file_offered", event::FileOffered{"00ff", "a", "x.txt", 5000000000ULL},
         R"({"type":"file_offered","transfer_id":"00ff","from":"a","name":"x.txt","size":5000000000})"},
        {"file_progress", event::FileProgress{"00ff", "recv", 0, 18446744073709551615ULL},
         R"({"type":"file_progress","transfer_id":"00ff","direction":"recv","transferred":0,"total":18446744073709551615})"},
        {"file_sent", event::FileSent{"00ff", "x", "b"}, R"({"type":"file_sent","transfer_id":"00ff","name":"x","to":"b"})"},
        {"file_received", event::FileReceived{"00ff", "x", "a", "/home/u/Downloads/Morrowfeld/x"},
         R"({"type":"file_received","transfer_id":"00ff","name":"x","from":"a","path":"/home/u/Downloads/Morrowfeld/x"})"},
        {"file_canceled", event::FileCanceled{"00ff", "canceled"},
         R"({"type":"file_canceled","transfer_id":"00ff","reason":"canceled"})"},
        {"file_canceled failed", event::FileCanceled{"00ff", "write .part failed", "x.iso", "recv", true},
         R"({"type":"file_canceled","transfer_id":"00ff","reason":"write .part failed","name":"x.iso","direction":"recv","failed":true})"},
        {"error", event::Error{"dial 1.2.3.4:5 failed: x"}, R"({"type":"error","message":"dial 1.2.3.4:5 failed: x"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(to_json(c.event), c.json);
    }
}

TEST(NodeEventJson, StringsEscapeQuotesBackslashesAndControlCharactersOnly) {
    // Only quote, backslash and bytes below 0x20 are escaped; '/', 0x7f and non-ASCII text pass
    // unchanged. The NUL case uses the length constructor so the string is not cut at the NUL.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"say \"hi\"", R"(say \"hi\")"},
        {"a\\b", R"(a\\b)"},
        {"line\nfeed", R"(line\nfeed)"},
        {"\b\t\f\r", R"(\b\t\f\r)"},
        {std::string("\x01\x1f", 2), R"(\u0001\u001f)"},
        {std::string("nul\0x", 5), R"(nul\u0000x)"},
        {"Jürgen’s Mac 🍎", "Jürgen’s Mac 🍎"},
        {"a/b\x7f", "a/b\x7f"},
        {"\x1b", R"(\u001b)"},
    };
    // Each id goes into a Discovered event, so the expected text is that event's fixed wrapper
    // around the escaped id.
    for (const auto& [id, escaped] : cases) {
        SCOPED_TRACE(escaped);
        EXPECT_EQ(to_json(event::Discovered{id}), R"({"type":"discovered","device_id":")" + escaped + R"("})");
    }
}

TEST(NodeEventJson, InvalidUtf8IsReplacedRatherThanFailing) {
    // A lone 0xff byte and a truncated two-byte sequence each become EF BF BD, the UTF-8 of
    // U+FFFD, instead of making the dump throw.
    EXPECT_EQ(to_json(event::FileReceived{"id", "bad\xff", "a", "/p\xc3"}),
              "{\"type\":\"file_received\",\"transfer_id\":\"id\",\"name\":\"bad\xEF\xBF\xBD\",\"from\":\"a\","
              "\"path\":\"/p\xEF\xBF\xBD\"}");
}

TEST(NodeEventQueue, SendAfterTheReceiverIsGoneFailsWithoutBlocking) {
    auto [tx, rx] = make_event_queue();
    { auto gone = std::move(rx); }
    EXPECT_EQ(tx.try_send(event::HistoryUpdated{}).error(), SendError::Closed);
    // emit discards the Closed result, so the call just returns.
    emit(tx, event::HistoryUpdated{});  // ignored, as every emitter does
}

TEST(NodeEventQueue, ReceiverSeesTheEndOnlyWhenEverySenderIsGone) {
    auto [tx, rx] = make_event_queue();
    // The thread's copy of the sender is destroyed when the thread finishes, so after the join
    // only tx keeps the queue open: Empty now, Closed once tx is dropped.
    std::thread t([copy = tx] { emit(copy, event::Discovered{"x"}); });
    t.join();
    EXPECT_EQ(rx.try_receive().value(), NodeEvent(event::Discovered{"x"}));
    EXPECT_EQ(rx.try_receive().error(), ReceiveError::Empty);
    { auto gone = std::move(tx); }
    EXPECT_EQ(rx.try_receive().error(), ReceiveError::Closed);
}

}  // namespace
}  // namespace desktop::base
