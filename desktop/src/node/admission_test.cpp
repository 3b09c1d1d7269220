/*
 * Tests the admission limits through their observable results. The first constructor argument caps
 * the total places and the second caps the places for one address. A place stops counting once it
 * is released, reset or destroyed, and it is given back at most once. Strangers get a limit
 * derived from the descriptor count.
 */
#include "node/admission.hpp"

#include <optional>
#include <vector>

#include <gtest/gtest.h>

namespace desktop::node {
namespace {

const auto ADDRESS_A = asio::ip::make_address("127.0.0.2");
const auto ADDRESS_B = asio::ip::make_address("127.0.0.3");

TEST(Admission, OneAddressTakesNoMoreThanItsShareAndOthersStillGetIn) {
    Admission admission(4, 2);
    std::vector<Admission::Place> held;
    for (int i = 0; i < 2; ++i) {
        // Places are moved into `held` so that they stay counted. A place that is dropped at once
        // would already be free again.
        auto place = admission.admit(ADDRESS_A);
        ASSERT_TRUE(place.has_value());
        held.push_back(std::move(*place));
    }
    // A third place from A is refused by A's share of 2, while only 2 of the 4 total places are
    // taken.
    EXPECT_FALSE(admission.admit(ADDRESS_A).has_value());
    auto other = admission.admit(ADDRESS_B);
    ASSERT_TRUE(other.has_value());
    EXPECT_EQ(admission.held(), 3u);
}

TEST(Admission, TheTotalCapHoldsAcrossAddressesAndAGivenBackPlaceIsFreeAgain) {
    Admission admission(2, 2);
    auto first = admission.admit(ADDRESS_A);
    auto second = admission.admit(ADDRESS_B);
    ASSERT_TRUE(first && second);
    // With the total cap at 2, a third address is refused even though it holds no place yet.
    EXPECT_FALSE(admission.admit(asio::ip::make_address("127.0.0.4")).has_value());

    first->release();
    first->release();  // a second release gives nothing back twice
    EXPECT_EQ(admission.held(), 1u);
    auto again = admission.admit(ADDRESS_A);
    ASSERT_TRUE(again.has_value());

    // A moved place is given back once, by whoever holds it last.
    std::optional<Admission::Place> moved(std::move(*again));
    // The moved-from optional gives nothing back, so `held` stays at 2 until `moved` itself is
    // reset.
    again.reset();
    EXPECT_EQ(admission.held(), 2u);
    moved.reset();
    second.reset();
    EXPECT_EQ(admission.held(), 0u);
}

TEST(Admission, StrangersGetAtMostAQuarterOfTheDescriptors) {
    struct Case { std::size_t configured, descriptors, expected; };
    // The cases take the configured value, capped at a quarter of the descriptors and never below
    // 1. For example, 256/4 = 64 is below 128, 8/4 = 2, and 2/4 = 0 rounds up to 1.
    for (const Case& c : {Case{128, 1024, 128}, Case{128, 256, 64}, Case{128, 8, 2}, Case{128, 2, 1},
                          Case{16, 1 << 20, 16}}) {
        SCOPED_TRACE(testing::Message() << c.configured << " of " << c.descriptors);
        EXPECT_EQ(unauthenticated_places(c.configured, c.descriptors), c.expected);
    }
}

}  // namespace
}  // namespace desktop::node
