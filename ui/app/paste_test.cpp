/*
 * Drives paste_back through its three outcomes with a fake keyboard target and a counting hide
 * callback, checking the JSON each outcome gives and whether the remembered window was taken.
 */
#include "paste.hpp"

#include <gtest/gtest.h>

namespace ui::app {
namespace {

// Records each requested paste instead of posting keys; `keys` sets what can_post_keys reports.
struct FakeTarget final : PasteTarget {
    bool keys = true;
    std::vector<std::optional<unsigned long>> pastes;
    bool can_post_keys() override { return keys; }
    void paste_into(std::optional<unsigned long> w) override { pastes.push_back(w); }
};

class PasteBack : public ::testing::Test {
protected:
    commands::PasteResult paste(bool copied) {
        // The hide callback only counts calls, so the tests can see whether the window would have
        // been hidden.
        return paste_back(copied, focus_, [this] { ++hides_; }, target_);
    }

    FocusState focus_;
    FakeTarget target_;
    int hides_ = 0;
};

TEST_F(PasteBack, TakesTheRememberedWindowHidesAndPastes) {
    focus_.store(0x400001ul);
    EXPECT_EQ(paste(true).to_json().dump(), R"({"copied":true,"pasted":true,"needs_permission":false})");
    EXPECT_EQ(hides_, 1);
    ASSERT_EQ(target_.pastes.size(), 1u);
    EXPECT_EQ(target_.pastes[0], 0x400001ul);
    // A second paste finds no remembered window and posts at once.
    paste(true);
    ASSERT_EQ(target_.pastes.size(), 2u);
    EXPECT_EQ(target_.pastes[1], std::nullopt);
}

TEST_F(PasteBack, WithoutKeyEventsCopiesOnlyAndKeepsTheWindow) {
    target_.keys = false;
    focus_.store(0x400001ul);
    EXPECT_EQ(paste(true).to_json().dump(), R"({"copied":true,"pasted":false,"needs_permission":true})");
    EXPECT_EQ(hides_, 0);
    EXPECT_TRUE(target_.pastes.empty());
    // peek reads without clearing, which shows the copy-only path left the remembered window in
    // place.
    EXPECT_EQ(focus_.peek(), 0x400001ul);
}

TEST_F(PasteBack, AnItemThatWasNotCopiedGoesNoFurther) {
    focus_.store(5ul);
    // A copy that was not confirmed leaves the hide callback, the target and the remembered window
    // untouched.
    EXPECT_EQ(paste(false).to_json().dump(), R"({"copied":false,"pasted":false,"needs_permission":false})");
    EXPECT_EQ(hides_, 0);
    EXPECT_TRUE(target_.pastes.empty());
    EXPECT_EQ(focus_.peek(), 5ul);
}

}  // namespace
}  // namespace ui::app
