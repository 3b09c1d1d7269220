/*
 * Exercises the clipboard thread in two ways: by calling `probe_and_read` and `apply_remote_clip`
 * directly on a fixture-owned `ClipboardState`, and by running `run_clipboard_thread` on its own
 * thread over the same pieces. The fixture joins a `MemoryClipboard`, an event queue, an outbound
 * broadcast with one subscribed session, and a shared history. Its drain helpers return only what
 * is already queued, so a direct test sees exactly what one step produced. Running-thread tests
 * end the thread by closing its request queue, and time their waits against the 300 ms poll and
 * the 250 ms pack delay.
 */
#include "clipboard/clipboard_thread.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "clipboard/image_codec.hpp"
#include "clipboard/memory_clipboard.hpp"
#include "clipboard/test_images.hpp"

namespace desktop::clipboard {
namespace {

using namespace std::chrono_literals;
using core::message::Clip;
using core::message::ClipContent;
using core::message::ImageContent;
using core::message::RGBA_MIME;
using core::message::SyncMessage;
using core::message::TextContent;
using base::NodeEvent;
namespace ev = base::event;
using Clock = std::chrono::steady_clock;

// The device id placed in the context; every local clip the thread broadcasts must carry it as
// origin.
const std::string SELF = "desk-a";
const std::string PEER = "laptop-b";

ClipContent text(std::string t) { return TextContent{std::move(t)}; }
// Builds the same RGBA-mime image content that the thread broadcasts for local images and expects
// on applied ones, so results compare with `==`.
ClipContent rgba(std::uint32_t w, std::uint32_t h, const Bytes& px) {
    return ImageContent{RGBA_MIME, core::message::make_rgba(w, h, px)};
}

// The engine around one clipboard: events, outbound broadcast (with one listening
// session), history. Tests drive the thread's steps directly on `state`, or run the
// real thread over the same pieces.
class ClipboardThreadTest : public ::testing::Test {
protected:
    // `cb` is declared before `state`, so it is destroyed after `state` and the raw pointer in
    // `state.clipboard` never outlives it. The session subscribes before any step runs, so it
    // receives every broadcast.
    ClipboardThreadTest() {
        auto [tx, rx] = base::make_event_queue();
        events_rx = std::move(rx);
        outbound = base::make_outbound();
        session = outbound.subscribe();
        history = std::make_shared<history::SharedHistory>();
        state.clipboard = &cb;
        // The event sender moves into the context while the receiver stays here; `outbound` and
        // `history` are shared handles, so the thread's sends and pushes are visible to the
        // fixture.
        state.context = ClipboardContext{SELF, std::move(tx), outbound, history};
    }

    std::vector<NodeEvent> drain_events() {
        std::vector<NodeEvent> out;
        while (auto e = events_rx.try_receive()) out.push_back(std::move(*e));
        return out;
    }
    std::vector<Clip> drain_broadcast() {
        std::vector<Clip> out;
        while (auto m = session.try_receive()) out.push_back(std::get<Clip>(*m));
        return out;
    }
    std::vector<history::HistoryItem> history_items() {
        // Copies the items while the lock is held and returns the copy, so checks never hold the
        // history lock while a running thread wants it.
        auto h = history->lock();
        return {h->items.begin(), h->items.end()};
    }
    // The poll after another program's copy.
    void poll() { probe_and_read(state); }
    // Wraps the clip as an `Apply` request, the kind a peer's clip arrives as; `WriteAndReply`
    // tests build their own request.
    void apply(Clip clip) { apply_remote_clip(state, ClipboardRequest{ClipboardRequest::Apply{std::move(clip)}}); }

    MemoryClipboard cb;
    base::EventReceiver events_rx;
    base::OutboundSender outbound;
    base::OutboundReceiver session;
    std::shared_ptr<history::SharedHistory> history;
    ClipboardState state;
};

// The event order of a local copy: the broadcast with its content kind, then the history notice.
const std::vector<NodeEvent> BROADCAST_TEXT = {ev::ClipBroadcast{"text"}, ev::HistoryUpdated{}};
const std::vector<NodeEvent> BROADCAST_IMAGE = {ev::ClipBroadcast{"image"}, ev::HistoryUpdated{}};

TEST_F(ClipboardThreadTest, LocalTextIsBroadcastAnnouncedAndRecordedUnlessBlank) {
    struct Case {
        const char* name;
        std::string copied;
        bool broadcast;
        bool recorded;
    };
    // The blank case is still broadcast but not recorded; an empty clipboard yields no clip at
    // all.
    const Case cases[] = {
        {"plain text", "hello there", true, true},
        {"two spaces", "  ", true, false},
        {"empty text, no image", "", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        { auto h = history->lock(); h->items.clear(); }
        cb.set_text(c.copied);
        poll();
        if (c.broadcast) {
            EXPECT_EQ(drain_events(), BROADCAST_TEXT);
            const auto sent = drain_broadcast();
            ASSERT_EQ(sent.size(), 1u);
            EXPECT_EQ(sent[0], (Clip{SELF, text(c.copied)}));
        } else {
            EXPECT_TRUE(drain_events().empty());
            EXPECT_TRUE(drain_broadcast().empty());
        }
        // Two spaces show that broadcasting and recording are decided separately.
        EXPECT_EQ(history_items().size(), c.recorded ? 1u : 0u);
    }
}

TEST_F(ClipboardThreadTest, PasswordManagersCopyStaysLocalAndTheNextCopySyncs) {
    // A first ordinary copy sets the baseline, so the secret copy below is a real count change,
    // not the first read.
    cb.set_text("before");
    poll();
    drain_events();
    drain_broadcast();
    cb.set_secret_text("hunter2");
    poll();
    // After the first poll of the secret copy the count has not moved again, so this poll must not
    // read and broadcast it either.
    poll();  // nor on a later poll of the same content
    EXPECT_TRUE(drain_events().empty());
    EXPECT_TRUE(drain_broadcast().empty());
    for (const auto& item : history_items()) EXPECT_NE(item.content, text("hunter2"));

    cb.set_text("after");
    poll();
    EXPECT_EQ(drain_events(), BROADCAST_TEXT);
    const auto sent = drain_broadcast();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], (Clip{SELF, text("after")}));
    // Two items, "before" and "after"; the secret text never reaches the history.
    EXPECT_EQ(history_items().size(), 2u);
}

TEST_F(ClipboardThreadTest, TextWinsOverAnImageOnTheSameClipboard) {
    // Both a text and an image are present; only the text may go out.
    cb.set_text_and_image("words", EncodedImage{ImageFormat::Png, test_images::tiny_png()});
    poll();
    const auto sent = drain_broadcast();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].content, text("words"));
}

TEST_F(ClipboardThreadTest, LocalImageTravelsAsRgbaWhateverItsContainer) {
    const Bytes px = test_images::gradient_rgba(2, 2);
    const Bytes tiff = test_images::tiny_rgb_tiff(2, 1);
    // The TIFF expectation comes from decoding the same bytes, so the case checks the read path
    // rather than the decoder's output.
    auto tiff_px = decode_tiff(tiff);
    ASSERT_TRUE(tiff_px);
    struct Case {
        const char* name;
        EncodedImage image;
        ClipContent want;
    };
    const Case cases[] = {
        {"png", {ImageFormat::Png, test_images::tiny_png()}, rgba(2, 2, px)},
        {"tiff", {ImageFormat::Tiff, tiff}, rgba(2, 1, tiff_px->pixels)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cb.set_image(c.image);
        poll();
        EXPECT_EQ(drain_events(), BROADCAST_IMAGE);
        const auto sent = drain_broadcast();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].content, c.want);
        // The newest history item sits at the front.
        EXPECT_EQ(history_items().front().content, c.want);
    }
}

TEST_F(ClipboardThreadTest, UnchangedCountMeansTheClipboardIsNotRead) {
    cb.set_text("once");
    poll();
    drain_events();
    // A read now would raise an error event, so the empty event list below proves that an
    // unchanged count skips the read.
    cb.fail_reads(1);  // a read now would report an error
    poll();
    poll();
    EXPECT_TRUE(drain_events().empty());
    // The one clip left from the first poll was never drained.
    EXPECT_TRUE(drain_broadcast().size() == 1u);
}

TEST_F(ClipboardThreadTest, UnknownCountReadsEveryPollButSendsAClipOnce) {
    // With no change count every poll reads; the last digest alone keeps five identical reads to
    // one clip.
    cb.hide_change_count(true);
    cb.set_text("same");
    for (int i = 0; i < 5; ++i) poll();
    EXPECT_EQ(drain_broadcast().size(), 1u);
    EXPECT_EQ(drain_events(), BROADCAST_TEXT);
}

TEST_F(ClipboardThreadTest, PeerClipIsWrittenRecordedAndAnnouncedButNeverRelayed) {
    apply(Clip{PEER, text("from afar")});
    EXPECT_EQ(cb.content(), MemoryClipboard::Content{std::string("from afar")});
    EXPECT_EQ(drain_events(), (std::vector<NodeEvent>{ev::ClipApplied{PEER, "text"}, ev::HistoryUpdated{}}));
    EXPECT_EQ(history_items().size(), 1u);
    // The write is not taken for a local copy, and nothing goes back out.
    poll();
    EXPECT_TRUE(drain_broadcast().empty());
    EXPECT_TRUE(drain_events().empty());
}

TEST_F(ClipboardThreadTest, EchoesOfTheLastClipAreDropped) {
    apply(Clip{PEER, text("A")});
    drain_events();
    // A cumulative write counter; equal before and after proves the echo never reached the
    // clipboard.
    const auto writes = cb.writes();
    // The same clip again, from any origin: no write, no event.
    apply(Clip{"third-device", text("A")});
    EXPECT_EQ(cb.writes(), writes);
    EXPECT_TRUE(drain_events().empty());
    // Copying A again locally: the count moves, but A is not sent.
    cb.set_text("A");
    poll();
    EXPECT_TRUE(drain_broadcast().empty());
    EXPECT_TRUE(drain_events().empty());
    // A local clip equal to the last broadcast one is not sent twice either.
    cb.set_text("B");
    poll();
    cb.set_text("B");
    poll();
    // The second "B" matches the digest of the broadcast "B", so only one clip went out.
    EXPECT_EQ(drain_broadcast().size(), 1u);
}

TEST_F(ClipboardThreadTest, AppliedRgbaImageIsPutOnTheClipboardAsPixels) {
    const Bytes px = test_images::gradient_rgba(3, 2);
    apply(Clip{PEER, rgba(3, 2, px)});
    EXPECT_EQ(drain_events(), (std::vector<NodeEvent>{ev::ClipApplied{PEER, "image"}, ev::HistoryUpdated{}}));
    const auto content = cb.content();
    // An applied RGBA image is written as raw pixels through `write_image`, not as encoded bytes.
    ASSERT_TRUE(std::holds_alternative<MemoryClipboard::Rgba>(content));
    const auto& img = std::get<MemoryClipboard::Rgba>(content).image;
    EXPECT_EQ(img.width, 3u);
    EXPECT_EQ(img.height, 2u);
    EXPECT_EQ(img.pixels, px);
}

TEST_F(ClipboardThreadTest, RefusedImagesTakeThreeAttemptsAndLeaveTheClipboardAlone) {
    // 2x2 pixels give 8 + 16 = 24 bytes; dropping one leaves 23, which matches no 8 + 4*w*h
    // length.
    Bytes short_data = core::message::make_rgba(2, 2, Bytes(16));
    short_data.pop_back();
    struct Case {
        const char* name;
        ClipContent content;
        std::string error;
    };
    const Case cases[] = {
        {"length not 8 + 4*w*h", ImageContent{RGBA_MIME, short_data}, "clipboard write failed: malformed rgba image"},
        {"shorter than the header", ImageContent{RGBA_MIME, Bytes{0, 0, 0}}, "clipboard write failed: malformed rgba image"},
        {"zero width", ImageContent{RGBA_MIME, core::message::make_rgba(0, 5, {})},
         "clipboard write failed: malformed rgba image"},
        {"another image type", ImageContent{"image/png", test_images::tiny_png()},
         "clipboard write failed: unsupported image mime: image/png"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case first gives the clipboard a known text, then checks that the refused image
        // left it there.
        cb.set_text("previous");
        poll();
        drain_events();
        drain_broadcast();
        const auto start = Clock::now();
        apply(Clip{PEER, c.content});
        // The validation error is returned on each of the three attempts, so the 30 ms and 90 ms
        // waits still pass: at least 120 ms.
        EXPECT_GE(Clock::now() - start, 120ms);  // waits of 30 and 90 ms between attempts
        EXPECT_EQ(drain_events(), (std::vector<NodeEvent>{ev::Error{c.error}}));
        EXPECT_EQ(cb.content(), MemoryClipboard::Content{std::string("previous")});
        EXPECT_EQ(cb.write_attempts(), 0u);  // refused before the clipboard was touched
        // One item, "previous"; a refused clip is not recorded.
        EXPECT_EQ(history_items().size(), 1u);
    }
}

TEST_F(ClipboardThreadTest, WriteSucceedsOnTheThirdAttemptAndFailsAfterThree) {
    // The first two writes fail and the third succeeds, giving three attempts in all.
    cb.fail_writes(2);
    apply(Clip{PEER, text("third time")});
    EXPECT_EQ(cb.write_attempts(), 3u);
    EXPECT_EQ(drain_events(), (std::vector<NodeEvent>{ev::ClipApplied{PEER, "text"}, ev::HistoryUpdated{}}));

    cb.fail_writes(3);
    const auto before = state.baseline;
    apply(Clip{PEER, text("never")});
    // The counter is cumulative: 3 from the first clip plus 3 failed attempts here.
    EXPECT_EQ(cb.write_attempts(), 6u);
    EXPECT_EQ(drain_events(),
              (std::vector<NodeEvent>{ev::Error{"clipboard write failed: Unknown error while interacting with the "
                                                "clipboard: NSPasteboard#writeObjects: returned false"}}));
    // A failed write leaves the baseline alone.
    EXPECT_EQ(state.baseline, before);
    EXPECT_EQ(history_items().size(), 1u);
    // The failed clip is the last digest now: it is not tried again when it comes back.
    apply(Clip{PEER, text("never")});
    // The same clip again is dropped by the digest check without a single attempt, since the
    // failed clip became the last digest.
    EXPECT_EQ(cb.write_attempts(), 6u);
}

TEST_F(ClipboardThreadTest, ThirtyOneReadFailuresInARowGiveTwoErrors) {
    // Hiding the count makes every one of the 31 polls read and fail.
    cb.hide_change_count(true);
    cb.fail_reads(31);
    for (int i = 0; i < 31; ++i) poll();
    const std::string msg =
        "clipboard read failed: Unknown error while interacting with the clipboard: NSPasteboard#pasteboardItems "
        "errored";
    // Thirty-one failures in a row report only twice: the first failure of the run and once more
    // by the 31st; the rest are silent.
    EXPECT_EQ(drain_events(), (std::vector<NodeEvent>{ev::Error{msg}, ev::Error{msg}}));
    // A good read ends the run; the next failure is the first of a new run.
    cb.set_text("ok");
    poll();
    EXPECT_EQ(drain_events(), BROADCAST_TEXT);
    cb.fail_reads(1);
    // After a good read a single failure reports again, since it opens a new run.
    poll();
    EXPECT_EQ(drain_events(), (std::vector<NodeEvent>{ev::Error{msg}}));
}

TEST_F(ClipboardThreadTest, UndecodableImageIsAReadFailureWithTheConversionText) {
    // The bytes are no valid TIFF, so decoding fails; the thread reports a read failure and
    // broadcasts nothing.
    cb.set_image(EncodedImage{ImageFormat::Tiff, Bytes{'n', 'o', 'p', 'e'}});
    poll();
    EXPECT_EQ(drain_events(),
              (std::vector<NodeEvent>{ev::Error{"clipboard read failed: The image or the text that was about the be "
                                                "transferred to/from the clipboard could not be converted to the "
                                                "appropriate format."}}));
    EXPECT_TRUE(drain_broadcast().empty());
}

TEST_F(ClipboardThreadTest, WriteAndReplyAnswersAndTouchesNothingElse) {
    apply(Clip{PEER, text("last applied")});
    drain_events();
    // Saved so the checks below can show that `WriteAndReply` changes neither the digest nor the
    // baseline.
    const auto digest = state.last_digest;
    const auto baseline = state.baseline;

    auto [reply_tx, reply_rx] = base::make_channel<WriteOutcome>(1);
    apply_remote_clip(state, ClipboardRequest{ClipboardRequest::WriteAndReply{text("pasted"), reply_tx}});
    // The channel holds one reply, so `try_receive` finds it without waiting once
    // `apply_remote_clip` has returned.
    auto reply = reply_rx.try_receive();
    ASSERT_TRUE(reply);
    EXPECT_TRUE(reply->has_value());
    EXPECT_EQ(cb.content(), MemoryClipboard::Content{std::string("pasted")});
    EXPECT_TRUE(drain_events().empty());
    EXPECT_EQ(state.last_digest, digest);
    EXPECT_EQ(state.baseline, baseline);
    EXPECT_EQ(history_items().size(), 1u);
    // So the next poll takes the pasted item for a local copy.
    poll();
    // Because the baseline was not advanced, the write's count change reads as a local copy and is
    // broadcast.
    EXPECT_EQ(drain_events(), BROADCAST_TEXT);

    cb.fail_writes(3);
    apply_remote_clip(state, ClipboardRequest{ClipboardRequest::WriteAndReply{text("x"), reply_tx}});
    reply = reply_rx.try_receive();
    ASSERT_TRUE(reply);
    ASSERT_FALSE(reply->has_value());
    // The reply carries the clipboard's own error text, without the "clipboard write failed"
    // prefix used in events.
    EXPECT_EQ(reply->error(), "Unknown error while interacting with the clipboard: NSPasteboard#writeObjects: returned false");
}

TEST_F(ClipboardThreadTest, WriteAndReplyToACommandThatGaveUpIsDropped) {
    auto [reply_tx, reply_rx] = base::make_channel<WriteOutcome>(1);
    { auto gone = std::move(reply_rx); }
    apply_remote_clip(state, ClipboardRequest{ClipboardRequest::WriteAndReply{text("late"), reply_tx}});
    EXPECT_EQ(cb.content(), MemoryClipboard::Content{std::string("late")});
}

// A clipboard that, like the X11 layer, tells its listener of other programs' copies.
class NotifyingClipboard final : public Clipboard {
public:
    explicit NotifyingClipboard(MemoryClipboard& inner) : inner_(inner) {}
    // Changes the content first, then fires the listener, so the thread's read finds the new text.
    void copied_elsewhere(std::string t) {
        inner_.set_text(std::move(t));
        std::function<void()> l;
        {
            std::lock_guard lock(mutex_);
            // The listener is copied under the mutex and called outside it, so the thread can
            // replace or clear it while a notice runs without deadlocking.
            l = listener_;
        }
        if (l) l();
    }
    // True while a listener is set; lets the test wait for the thread to register and check that
    // it cleared the listener on exit.
    bool listening() {
        std::lock_guard lock(mutex_);
        return static_cast<bool>(listener_);
    }
    void on_change(std::function<void()> changed) override {
        std::lock_guard lock(mutex_);
        listener_ = std::move(changed);
    }
    std::optional<std::uint64_t> change_count() override { return inner_.change_count(); }
    tl::expected<std::optional<std::string>, ClipboardError> read_text() override { return inner_.read_text(); }
    tl::expected<std::optional<EncodedImage>, ClipboardError> read_image() override { return inner_.read_image(); }
    tl::expected<void, ClipboardError> write_text(std::string_view t) override { return inner_.write_text(t); }
    tl::expected<void, ClipboardError> write_image(std::uint32_t w, std::uint32_t h, ByteView px) override {
        return inner_.write_image(w, h, px);
    }

private:
    MemoryClipboard& inner_;
    std::mutex mutex_;
    std::function<void()> listener_;
};

// With a poll interval longer than the test, only the layer's notice can make the
// thread read; the thread stops listening when it ends.
TEST_F(ClipboardThreadTest, ChangeNoticeFromTheLayerIsReadWithoutWaitingForThePoll) {
    // `cb` is shared with the fixture, so `drain_broadcast` and the history still observe this
    // thread's work.
    NotifyingClipboard notifying(cb);
    auto context = state.context;
    // An hour-long interval keeps any poll from firing during the test, so every read below comes
    // from a change notice.
    context.poll_interval = std::chrono::hours(1);
    auto [sender, rx] = make_clipboard_queue();
    // Kept in an optional so `Close` can reset it, which drops the sender and closes the queue.
    std::optional<ClipboardSender> tx(std::move(sender));
    // The thread gets the receiver by move and a copy of the context; its future's destructor
    // blocks until the thread returns.
    auto done = std::async(std::launch::async, [&, rx = std::move(rx)]() mutable {
        run_clipboard_thread(&notifying, ClipboardError(ClipboardErrorKind::Unavailable), std::move(rx), context);
    });
    // Closes the queue (ending the thread) before `done` waits for it, also when an
    // assertion returns early.
    struct Close {
        // Declared after `done`, so this guard is destroyed first and the queue closes before
        // `done`'s destructor waits; otherwise an early assertion return would hang.
        std::optional<ClipboardSender>& tx;
        ~Close() { tx.reset(); }
    } close{tx};
    auto next_event = [&] {
        // Returns nullopt after 10 s, so a missing event fails the comparison instead of blocking
        // the test.
        auto e = events_rx.receive_until(Clock::now() + 10s);
        return e ? std::optional<NodeEvent>(*e) : std::nullopt;
    };
    // Up to 1000 × 10 ms, the 10 s named in the message below.
    for (int i = 0; i < 1000 && !notifying.listening(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(notifying.listening()) << "the thread did not start listening within 10 s";
    // Two notices in a row show that the listener keeps working after the first read.
    for (int i = 0; i < 2; ++i) {
        const std::string t = "copied elsewhere " + std::to_string(i);
        notifying.copied_elsewhere(t);
        EXPECT_EQ(next_event(), (NodeEvent{ev::ClipBroadcast{"text"}}));
        EXPECT_EQ(next_event(), (NodeEvent{ev::HistoryUpdated{}}));
        EXPECT_EQ(drain_broadcast(), (std::vector<Clip>{Clip{SELF, text(t)}}));
    }
    // A peer's clip still comes through the queue, and its write is no copy.
    ASSERT_TRUE(tx->try_send(ClipboardRequest{ClipboardRequest::Apply{Clip{PEER, text("from peer")}}}));
    EXPECT_EQ(next_event(), (NodeEvent{ev::ClipApplied{PEER, "text"}}));
    EXPECT_EQ(next_event(), (NodeEvent{ev::HistoryUpdated{}}));
    EXPECT_TRUE(drain_broadcast().empty());
    // Closing the queue ends the thread, which clears its listener before returning.
    tx.reset();
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(notifying.listening());
}

// The real thread over the fixture's pieces.
class RunningClipboardThread : public ClipboardThreadTest {
protected:
    void SetUp() override {
        // The sender is wrapped in the shared guarded optional that the history commands take, so
        // tests pass it to them directly.
        auto [tx, rx] = make_clipboard_queue();
        clipboard_tx = std::make_shared<base::Guarded<std::optional<ClipboardSender>>>(tx);
        done = std::async(std::launch::async, [this, rx = std::move(rx)]() mutable {
            // Captures `this` and uses the fixture's context, so events, broadcasts and history
            // are the fixture's own.
            run_clipboard_thread(&cb, ClipboardError(ClipboardErrorKind::Unavailable), std::move(rx), state.context);
        });
    }
    void TearDown() override {
        // Resetting the optional under its lock drops the last sender, which closes the queue and
        // ends the thread.
        clipboard_tx->lock()->reset();
        ASSERT_EQ(done.wait_for(3s), std::future_status::ready) << "thread did not end after its queue closed";
    }

    // The next event within `within`.
    std::optional<NodeEvent> next_event(std::chrono::milliseconds within = 2000ms) {
        // Waits at most `within`, so a test asking for an absent event fails after that bound
        // rather than hanging.
        auto e = events_rx.receive_until(Clock::now() + within);
        if (!e) return std::nullopt;
        return *e;
    }
    std::uint64_t push_item(const std::string& t) {
        auto h = history->lock();
        // Pushes straight into the history under its lock, bypassing the thread; the new item
        // lands at the front, so its id is read there.
        history::push_history(*h, text(t));
        return h->items.front().id;
    }

    std::shared_ptr<base::Guarded<std::optional<ClipboardSender>>> clipboard_tx;
    std::future<void> done;
};

// The clipboard holds a text before the thread starts, so no change notice comes:
// only the first poll can find it.
class RunningOverAFilledClipboard : public RunningClipboardThread {
protected:
    void SetUp() override {
        // Set before the base `SetUp` starts the thread, so the text is already there and no
        // change notice will follow.
        cb.set_text("already there");
        RunningClipboardThread::SetUp();
    }
};

TEST_F(RunningOverAFilledClipboard, FirstPollTakesTheCurrentContentForALocalCopy) {
    const auto start = Clock::now();
    EXPECT_EQ(next_event(), (NodeEvent{ev::ClipBroadcast{"text"}}));
    // At least 250 ms, so the broadcast came from the first 300 ms poll and not from the thread's
    // start.
    EXPECT_GE(Clock::now() - start, 250ms);
    EXPECT_EQ(next_event(), (NodeEvent{ev::HistoryUpdated{}}));
}

TEST_F(RunningClipboardThread, PastedOlderHistoryItemIsBroadcastAgainWithinAPoll) {
    const auto older = push_item("older");
    push_item("newer");
    std::this_thread::sleep_for(400ms);  // past the first poll of an empty clipboard
    // `WriteAndReply` writes without advancing the baseline and returns true once the thread
    // confirms within a second.
    ASSERT_TRUE(clip_history_paste_step(*history, *clipboard_tx, older));
    // 700 ms covers more than two 300 ms polls, enough for a poll to see the write's count change.
    EXPECT_EQ(next_event(700ms), (NodeEvent{ev::ClipBroadcast{"text"}}));
    EXPECT_EQ(next_event(), (NodeEvent{ev::HistoryUpdated{}}));
    const auto sent = drain_broadcast();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], (Clip{SELF, text("older")}));
    const auto items = history_items();
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].content, text("older"));
    // The pasted item is recorded again as the newest, with a larger id, while the count stays at
    // two.
    EXPECT_GT(items[0].id, older);
}

TEST_F(RunningClipboardThread, CopiedHistoryItemIsAppliedButNotSentToPeers) {
    const auto older = push_item("older");
    push_item("newer");
    // `clip_history_copy` sends an `Apply` with this device as origin, so the thread announces it
    // as applied.
    ASSERT_TRUE(clip_history_copy(*history, *clipboard_tx, SELF, older));
    EXPECT_EQ(next_event(), (NodeEvent{ev::ClipApplied{SELF, "text"}}));
    EXPECT_EQ(next_event(), (NodeEvent{ev::HistoryUpdated{}}));
    EXPECT_EQ(cb.content(), MemoryClipboard::Content{std::string("older")});
    EXPECT_EQ(history_items().front().content, text("older"));
    EXPECT_GT(history_items().front().id, older);
    // Several polls later nothing went out.
    EXPECT_EQ(next_event(700ms), std::nullopt);
    EXPECT_TRUE(drain_broadcast().empty());
    // Copying it again is accepted and does nothing more.
    ASSERT_TRUE(clip_history_copy(*history, *clipboard_tx, SELF, history_items().front().id));
    EXPECT_EQ(next_event(500ms), std::nullopt);
}

TEST_F(RunningClipboardThread, OlderScreenshotIsKeptPackedAndCopiedBackPixelForPixel) {
    std::this_thread::sleep_for(400ms);  // past the first poll of an empty clipboard
    // 320x200 is large enough for the image to be packed; one flipped byte (index 12345 of 256000)
    // makes the two pictures' digests differ.
    const std::uint32_t w = 320, h = 200;
    Bytes first_px = test_images::gradient_rgba(w, h);
    first_px[12345] ^= 0x77;
    const Bytes second_px = test_images::gradient_rgba(w, h);
    for (const auto& px : {first_px, second_px}) {
        auto png = encode_png(w, h, px);
        ASSERT_TRUE(png);
        cb.set_image(EncodedImage{ImageFormat::Png, std::move(*png)});
        EXPECT_EQ(next_event(), (NodeEvent{ev::ClipBroadcast{"image"}}));
        EXPECT_EQ(next_event(), (NodeEvent{ev::HistoryUpdated{}}));
    }
    // The thread packs the older picture once the newer one has gone out.
    auto older_packed = [this] {
        // Allows up to 2 s for the packing, which runs 250 ms after a clip.
        const auto deadline = Clock::now() + 2s;
        while (Clock::now() < deadline && !history_items().back().packed) std::this_thread::sleep_for(10ms);
    };
    older_packed();
    auto items = history_items();
    ASSERT_EQ(items.size(), 2u);
    ASSERT_TRUE(items[1].packed.has_value());
    // The newest image stays unpacked; only the older one pushed down the history is packed.
    EXPECT_FALSE(items[0].packed.has_value());
    EXPECT_EQ(items[0].content, rgba(w, h, second_px));

    // The packed item is inflated on this thread and then applied; the clipboard must receive the
    // original pixels exactly.
    ASSERT_TRUE(clip_history_copy(*history, *clipboard_tx, SELF, items[1].id));
    EXPECT_EQ(next_event(), (NodeEvent{ev::ClipApplied{SELF, "image"}}));
    EXPECT_EQ(next_event(), (NodeEvent{ev::HistoryUpdated{}}));
    EXPECT_EQ(cb.content(), (MemoryClipboard::Content{MemoryClipboard::Rgba{RgbaImage{w, h, first_px}}}));
    items = history_items();
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].content, rgba(w, h, first_px));
    // The copy made the first picture newest, so the second one, now second in line, is packed in
    // turn.
    older_packed();
    // A damaged packed item is refused by both commands; nothing reaches the clipboard.
    {
        auto hist = history->lock();
        auto& older = hist->items[1];
        ASSERT_TRUE(older.packed.has_value());
        // Changing the packed record's size makes its inflation fail, so both commands reject the
        // item on the calling thread.
        older.packed->size += 1;
    }
    const auto damaged = history_items()[1].id;
    EXPECT_FALSE(clip_history_copy(*history, *clipboard_tx, SELF, damaged));
    EXPECT_FALSE(clip_history_paste_step(*history, *clipboard_tx, damaged));
    EXPECT_EQ(cb.content(), (MemoryClipboard::Content{MemoryClipboard::Rgba{RgbaImage{w, h, first_px}}}));
}

TEST_F(RunningClipboardThread, HistoryCommandsRefuseUnknownIdsAndAMissingQueue) {
    const auto id = push_item("x");
    // An id absent from the history is refused before anything is sent.
    EXPECT_FALSE(clip_history_copy(*history, *clipboard_tx, SELF, id + 100));
    EXPECT_FALSE(clip_history_paste_step(*history, *clipboard_tx, id + 100));
    // An empty sender slot stands for a thread that is not running: nothing can be sent.
    base::Guarded<std::optional<ClipboardSender>> none;
    EXPECT_FALSE(clip_history_copy(*history, none, SELF, id));
    EXPECT_FALSE(clip_history_paste_step(*history, none, id));
    // The thread answers with a failed write, so the paste reports false.
    cb.fail_writes(3);
    EXPECT_FALSE(clip_history_paste_step(*history, *clipboard_tx, id));
}

TEST(ClipboardCommands, PasteGivesUpOneSecondAfterSending) {
    auto history = std::make_shared<history::SharedHistory>();
    {
        auto h = history->lock();
        history::push_history(*h, text("x"));
    }
    // The receiver is kept alive but never read, so the request is accepted and no reply ever
    // comes.
    auto [tx, rx] = make_clipboard_queue();  // nobody serves this queue
    base::Guarded<std::optional<ClipboardSender>> clipboard_tx(tx);
    const auto start = Clock::now();
    EXPECT_FALSE(clip_history_paste_step(*history, clipboard_tx, 1));
    const auto waited = Clock::now() - start;
    // The paste gives up after `PASTE_REPLY_WAIT`; the upper bound keeps the wait from stretching
    // to twice that.
    EXPECT_GE(waited, 1000ms);
    EXPECT_LT(waited, 2000ms);
    // With the thread gone the request cannot even be delivered.
    { auto gone = std::move(rx); }
    EXPECT_FALSE(clip_history_paste_step(*history, clipboard_tx, 1));
    EXPECT_FALSE(clip_history_copy(*history, clipboard_tx, "me", 1));
}

TEST(ClipboardThreadStart, NoClipboardIsReportedAndTheThreadEnds) {
    auto [events_tx, events_rx] = base::make_event_queue();
    auto [tx, rx] = make_clipboard_queue();
    auto done = std::async(std::launch::async, [&, rx = std::move(rx)]() mutable {
        run_clipboard_thread(nullptr, ClipboardError(ClipboardErrorKind::Unavailable), std::move(rx),
                             ClipboardContext{"me", events_tx, {}, std::make_shared<history::SharedHistory>()});
    });
    ASSERT_EQ(done.wait_for(2s), std::future_status::ready);
    auto e = events_rx.try_receive();
    ASSERT_TRUE(e);
    EXPECT_EQ(*e, NodeEvent{ev::Error{"clipboard unavailable: The selected clipboard is not supported with the "
                                      "current system configuration."}});
    // Requests can no longer be delivered.
    EXPECT_FALSE(tx.try_send(ClipboardRequest{ClipboardRequest::Apply{Clip{"me", text("x")}}}));
}

}  // namespace
}  // namespace desktop::clipboard
