/*
 * Checks that clones of a `Control` share every table, queue slot and identity. It also checks how
 * pairing codes are charged, spent and replaced, and that the event queue closes only when every
 * sender is gone. `make_test_control` builds a fresh control with empty stores and its own
 * `Transfers`.
 */
#include "node/control.hpp"

#include <gtest/gtest.h>

namespace desktop::node {
namespace {

Control make_test_control(base::EventSender events) {
    core::crypto::Key32 secret{};
    secret[0] = 1;
    auto transfers = std::make_shared<transfer::Transfers>("send", "recv", "save", events,
                                                           transfer::ReceivePrefs{"receive-prefs", {}});
    return make_control("alpha", core::crypto::Identity::from_secret(secret), trust::TrustStore{"trusted", {}},
                        std::move(events), PausedStore{"paused", {}}, std::move(transfers));
}

TEST(Control, CloneMadeBeforeTheRunLoopSeesTheQueuesItStoresLater) {
    auto [events, rx] = base::make_event_queue();
    Control control = make_test_control(std::move(events));
    // The clone is taken while both queue slots are still empty. It sees the later stores because
    // the slots themselves are shared, not copied.
    const Control early = control.clone();
    EXPECT_FALSE(early.outbound->lock()->has_value());

    auto outbound = base::make_outbound();
    *control.outbound->lock() = outbound;
    auto [clip_tx, clip_rx] = clipboard::make_clipboard_queue();
    *control.clipboard_tx->lock() = clip_tx;

    EXPECT_TRUE(early.outbound->lock()->has_value());
    ASSERT_TRUE(early.clipboard_tx->lock()->has_value());
    // A request sent through the clone's sender arrives at the receiver made together with
    // `clip_tx`.
    ASSERT_TRUE((*early.clipboard_tx->lock())->try_send(clipboard::ClipboardRequest{clipboard::ClipboardRequest::Apply{{"alpha", {}}}}));
    EXPECT_TRUE(clip_rx.try_receive().has_value());
}

// Exchanges charged against one code side by side: only the first to succeed spends
// it, and a code replaced meanwhile is not the charged one.
TEST(Control, AChargedCodeIsSpentOnceAndNotAfterItWasReplaced) {
    auto [events, rx] = base::make_event_queue();
    Control control = make_test_control(std::move(events));
    const auto lifetime = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    control.set_pairing_code(PairingCode{"123456", lifetime, 3});
    const auto first = control.charge_pairing_attempt();
    // Both charges succeed, leaving the code with 1 attempt, and each returned copy still matches
    // it.
    const auto second = control.charge_pairing_attempt();
    ASSERT_TRUE(first && second);
    EXPECT_TRUE(control.spend_pairing_code(*first));
    // The first spend removed the code, so the second exchange against the same code finds nothing
    // and fails.
    EXPECT_FALSE(control.spend_pairing_code(*second));
    EXPECT_FALSE(control.charge_pairing_attempt());

    control.set_pairing_code(PairingCode{"123456", lifetime, 3});
    const auto charged = control.charge_pairing_attempt();
    ASSERT_TRUE(charged);
    control.set_pairing_code(PairingCode{"654321", lifetime, 3});
    // Even a code with the same expiry fails to match, because the text now differs. A replacement
    // is never spent by an older charge.
    EXPECT_FALSE(control.spend_pairing_code(*charged));
    EXPECT_EQ(control.charge_pairing_attempt()->code, "654321");
}

TEST(Control, TableChangedThroughOneCloneIsSeenByEveryOther) {
    auto [events, rx] = base::make_event_queue();
    Control a = make_test_control(std::move(events));
    Control b = a.clone();
    a.paused_store->lock()->ids.insert("beta");
    // The histories are shared too, so a counter written through `b` is read back through `a`.
    b.history->lock()->next_id = 9;
    EXPECT_EQ(b.paused_store->lock()->ids.count("beta"), 1u);
    EXPECT_EQ(a.history->lock()->next_id, 9u);
    EXPECT_EQ(b.device_id, "alpha");
    EXPECT_EQ(a.identity.get(), b.identity.get());
}

TEST(Control, EventQueueStaysOpenWhileAnySenderLives) {
    auto [events, rx] = base::make_event_queue();
    std::optional<Control> control = make_test_control(std::move(events));
    std::optional<Control> clone = control->clone();
    // Dropping the original leaves the clone's sender, so the queue stays open and the event
    // arrives.
    control.reset();
    base::emit(clone->events, base::event::HistoryUpdated{});
    EXPECT_TRUE(rx.try_receive().has_value());
    // The copy inside Transfers keeps it open too.
    auto transfers = clone->transfers;
    clone.reset();
    // With both controls gone, the queue is empty but still open, because `Transfers` still holds
    // a sender.
    EXPECT_EQ(rx.try_receive().error(), base::ReceiveError::Empty);
    transfers.reset();
    // Releasing the last holder of `Transfers` drops the final sender, and the receiver then
    // reports `Closed`.
    EXPECT_EQ(rx.try_receive().error(), base::ReceiveError::Closed);
}

}  // namespace
}  // namespace desktop::node
