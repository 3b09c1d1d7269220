#include "node/trust_sync.hpp"

#include <gtest/gtest.h>

#include "node/test_control.hpp"

namespace desktop::node {
namespace {

using core::message::PeerKey;
using core::message::Peers;
using core::message::SyncMessage;
using desktop::testing::read_file;
using desktop::testing::TestEngine;

trust::Key32 key_of(std::uint8_t b) {
    trust::Key32 k{};
    k.fill(b);
    return k;
}

class MergeTest : public ::testing::Test {
protected:
    TestEngine engine;
    OutboundSender outbound = make_outbound();
    OutboundReceiver session = outbound.subscribe();

    void trust(const std::string& id, std::uint8_t b) { engine.control.trust->lock()->keys[id] = key_of(b); }
    void merge(std::vector<PeerKey> list) {
        merge_vouched_peers(engine.control.device_id, *engine.control.trust, engine.control.events, outbound,
                            Peers{std::move(list)});
    }
};

TEST_F(MergeTest, OwnIdAndKnownDevicesChangeNothing) {
    trust("beta", 2);
    merge({{"alpha", key_of(9)}, {"beta", key_of(2)}});
    EXPECT_TRUE(engine.drain().empty());
    EXPECT_EQ(session.try_receive().error(), ReceiveError::Empty);
    EXPECT_FALSE(std::filesystem::exists(engine.dir / "trusted"));
    EXPECT_EQ(engine.control.trust->lock()->keys.size(), 1u);
}

TEST_F(MergeTest, AddsUnknownReportsConflictsFirstAndPassesOnExactlyTheAdditions) {
    trust("beta", 2);
    merge({{"gamma", key_of(3)}, {"beta", key_of(7)}, {"delta", key_of(4)}, {"gamma", key_of(8)}});

    const auto events = engine.drain();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0], NodeEvent(event::Error{"ignored a different key vouched for known device 'beta'"}));
    // "gamma" again with another key: the entry added earlier in the list counts as known.
    EXPECT_EQ(events[1], NodeEvent(event::Error{"ignored a different key vouched for known device 'gamma'"}));
    EXPECT_EQ(events[2], NodeEvent(event::GroupUpdated{{"gamma", "delta"}}));

    EXPECT_EQ(session.try_receive().value(), SyncMessage(Peers{{{"gamma", key_of(3)}, {"delta", key_of(4)}}}));
    EXPECT_EQ(session.try_receive().error(), ReceiveError::Empty);

    const auto keys = engine.control.trust->lock()->keys;
    EXPECT_EQ(keys.at("beta"), key_of(2));
    EXPECT_EQ(keys.at("gamma"), key_of(3));
    EXPECT_EQ(trust::load_trust_store(engine.dir / "trusted").value().keys, keys);
}

TEST_F(MergeTest, AdditionsStayWhenSavingFailsOrNoSessionListens) {
    std::filesystem::create_directory(engine.dir / "trusted.tmp");
    { auto gone = std::move(session); }
    merge({{"gamma", key_of(3)}});
    EXPECT_EQ(engine.control.trust->lock()->keys.count("gamma"), 1u);
    EXPECT_EQ(engine.drain(), (std::vector<NodeEvent>{event::GroupUpdated{{"gamma"}}}));
}

TEST(TrustList, HoldsEveryEntryOrNothingWhenEmpty) {
    TestEngine engine;
    EXPECT_FALSE(trust_list(*engine.control.trust).has_value());
    engine.control.trust->lock()->keys = {{"alpha", key_of(1)}, {"beta", key_of(2)}};
    EXPECT_EQ(trust_list(*engine.control.trust).value(), (Peers{{{"alpha", key_of(1)}, {"beta", key_of(2)}}}));
}

TEST(ClearTrust, RemovesAKnownDeviceFromTableAndFile) {
    TestEngine engine;
    engine.control.trust->lock()->keys = {{"beta", key_of(2)}, {"gamma", key_of(3)}};
    ASSERT_TRUE(trust::save_trust_store(*engine.control.trust->lock()));
    const auto before = read_file(engine.dir / "trusted");

    EXPECT_FALSE(clear_trust(engine.control, "nobody"));
    EXPECT_EQ(read_file(engine.dir / "trusted"), before);

    EXPECT_TRUE(clear_trust(engine.control, "beta"));
    EXPECT_EQ(trust::load_trust_store(engine.dir / "trusted").value().keys.count("beta"), 0u);
    EXPECT_TRUE(engine.drain().empty());
}

TEST(ClearTrust, FailedSaveAnswersFalseButTheRemovalStands) {
    TestEngine engine;
    engine.control.trust->lock()->keys = {{"beta", key_of(2)}};
    std::filesystem::create_directory(engine.dir / "trusted.tmp");
    EXPECT_FALSE(clear_trust(engine.control, "beta"));
    EXPECT_TRUE(engine.control.trust->lock()->keys.empty());
}

}  // namespace
}  // namespace desktop::node
