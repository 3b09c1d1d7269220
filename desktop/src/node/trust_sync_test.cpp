/*
 * Tests the trust functions against a TestEngine's Control, whose own id is "alpha" and whose
 * store lives in a scratch folder. MergeTest subscribes one session to a fresh outbound broadcast
 * before any merge, so a test can read exactly what a merge passed on, and an empty receive shows
 * nothing went out. Events come back oldest first through drain. What was saved is read from the
 * "trusted" file. A directory placed at "trusted.tmp" makes saving fail, which two tests use to
 * check what survives a failed save.
 */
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

// Every byte of the key is `b`, so different bytes give different keys and a test can name a key
// by its byte.
trust::Key32 key_of(std::uint8_t b) {
    trust::Key32 k{};
    k.fill(b);
    return k;
}

class MergeTest : public ::testing::Test {
protected:
    TestEngine engine;
    base::OutboundSender outbound = base::make_outbound();
    base::OutboundReceiver session = outbound.subscribe();

    // Writes into memory only, without saving, so the "trusted" file appears only once a merge or
    // an explicit save writes it.
    void trust(const std::string& id, std::uint8_t b) { engine.control.trust->lock()->keys[id] = key_of(b); }
    void merge(std::vector<PeerKey> list) {
        merge_vouched_peers(engine.control.device_id, *engine.control.trust, engine.control.events, outbound,
                            Peers{std::move(list)});
    }
};

TEST_F(MergeTest, OwnIdAndKnownDevicesChangeNothing) {
    trust("beta", 2);
    // "alpha" is skipped as the engine's own id even with a new key, and "beta" repeats its stored
    // key, so neither raises a report.
    merge({{"alpha", key_of(9)}, {"beta", key_of(2)}});
    EXPECT_TRUE(engine.drain().empty());
    EXPECT_EQ(session.try_receive().error(), base::ReceiveError::Empty);
    // No device was added, so merge never saves and the file is never created.
    EXPECT_FALSE(std::filesystem::exists(engine.dir / "trusted"));
    EXPECT_EQ(engine.control.trust->lock()->keys.size(), 1u);
}

TEST_F(MergeTest, AddsUnknownReportsConflictsFirstAndPassesOnExactlyTheAdditions) {
    trust("beta", 2);
    // The second "gamma" meets the key just added by the first one, so it is reported as a
    // different key for a known device rather than added again.
    merge({{"gamma", key_of(3)}, {"beta", key_of(7)}, {"delta", key_of(4)}, {"gamma", key_of(8)}});

    const auto events = engine.drain();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0], base::NodeEvent(base::event::Error{"ignored a different key vouched for known device 'beta'"}));
    // "gamma" again with another key: the entry added earlier in the list counts as known.
    EXPECT_EQ(events[1], base::NodeEvent(base::event::Error{"ignored a different key vouched for known device 'gamma'"}));
    // Both error events come before GroupUpdated because merge emits its reports first; the update
    // lists additions in list order.
    EXPECT_EQ(events[2], base::NodeEvent(base::event::GroupUpdated{{"gamma", "delta"}}));

    EXPECT_EQ(session.try_receive().value(), SyncMessage(Peers{{{"gamma", key_of(3)}, {"delta", key_of(4)}}}));
    EXPECT_EQ(session.try_receive().error(), base::ReceiveError::Empty);

    const auto keys = engine.control.trust->lock()->keys;
    EXPECT_EQ(keys.at("beta"), key_of(2));
    EXPECT_EQ(keys.at("gamma"), key_of(3));
    EXPECT_EQ(trust::load_trust_store(engine.dir / "trusted").value().keys, keys);
}

TEST_F(MergeTest, AdditionsStayWhenSavingFailsOrNoSessionListens) {
    // With the save failing, merge still keeps the addition in memory and still reports it.
    std::filesystem::create_directory(engine.dir / "trusted.tmp");
    { auto gone = std::move(session); }
    merge({{"gamma", key_of(3)}});
    EXPECT_EQ(engine.control.trust->lock()->keys.count("gamma"), 1u);
    EXPECT_EQ(engine.drain(), (std::vector<base::NodeEvent>{base::event::GroupUpdated{{"gamma"}}}));
}

TEST_F(MergeTest, EntriesTheStoreCannotHoldAreReportedShortAndNeitherKeptNorPassedOn) {
    trust("victim", 2);
    // Each of the first six entries is refused by the store's own checks. Ids are shown escaped,
    // and the 300-byte id is cut to SHOWN_ID_CHARS plus an ellipsis.
    merge({{"victim ", key_of(5)},
           {"\u3000victim", key_of(5)},
           {"evil\nvictim", key_of(5)},
           {"", key_of(5)},
           {std::string(300, 'x'), key_of(5)},
           {"ghost", trust::Key32{}},
           {"gamma", key_of(3)}});

    const std::string lead = "ignored vouched device '";
    const std::vector<base::NodeEvent> expected{
        base::event::Error{lead + "victim ': the id is empty, has white space at an end or holds a control character"},
        base::event::Error{lead + "\\u3000victim': the id is empty, has white space at an end or holds a control character"},
        base::event::Error{lead + "evil\\u000Avictim': the id is empty, has white space at an end or holds a control character"},
        base::event::Error{lead + "': the id is empty, has white space at an end or holds a control character"},
        base::event::Error{lead + std::string(trust::SHOWN_ID_CHARS, 'x') + "\u2026': the id is longer than 255 bytes"},
        base::event::Error{lead + "ghost': the key has low order"},
        base::event::GroupUpdated{{"gamma"}},
    };
    EXPECT_EQ(engine.drain(), expected);
    EXPECT_EQ(session.try_receive().value(), SyncMessage(Peers{{{"gamma", key_of(3)}}}));
    const auto keys = trust::load_trust_store(engine.dir / "trusted").value().keys;
    // "victim " with a trailing space differs from "victim", so the stored key for "victim" keeps
    // byte 2.
    EXPECT_EQ(keys, (std::map<std::string, trust::Key32>{{"gamma", key_of(3)}, {"victim", key_of(2)}}));
}

std::vector<PeerKey> numbered(const std::string& prefix, std::size_t n) {
    std::vector<PeerKey> out;
    for (std::size_t i = 0; i < n; ++i) out.push_back({prefix + std::to_string(i), key_of(7)});
    return out;
}

TEST_F(MergeTest, OneListAddsAtMostItsShareOfNewDevices) {
    // Of 259 entries, d0 to d255 fill the cap and d256 to d258 are refused. That gives three
    // errors and then one GroupUpdated, four events in all.
    merge(numbered("d", MAX_NEW_PER_LIST + 3));
    EXPECT_EQ(engine.control.trust->lock()->keys.size(), MAX_NEW_PER_LIST);
    const auto events = engine.drain();
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[0], base::NodeEvent(base::event::Error{"ignored vouched device 'd" + std::to_string(MAX_NEW_PER_LIST) +
                                                "': more than 256 new devices in one list"}));
    ASSERT_TRUE(std::holds_alternative<base::event::GroupUpdated>(events[3]));
    EXPECT_EQ(std::get<base::event::GroupUpdated>(events[3]).added.size(), MAX_NEW_PER_LIST);
    // The refused rest arrives with the peer's next list.
    merge(numbered("d", MAX_NEW_PER_LIST + 3));
    EXPECT_EQ(engine.control.trust->lock()->keys.size(), MAX_NEW_PER_LIST + 3);
}

TEST_F(MergeTest, AFullStoreTakesNoMoreAndOneListRaisesBoundedEvents) {
    {
        auto store = engine.control.trust->lock();
        // Each id is this prefix plus at most four digits (up to 1022), so every id stays within
        // MAX_DEVICE_ID_BYTES.
        const std::string longest(trust::MAX_DEVICE_ID_BYTES - 4, 'o');
        for (const auto& e : numbered(longest, trust::MAX_TRUSTED_DEVICES - 1)) store->keys[e.device_id] = e.public_key;
    }
    // The store is one short of full, so new0 fills it and new1 to new199 are refused. Sixteen are
    // spelled out and 183 are counted in one event, then GroupUpdated follows: 18 events.
    merge(numbered("new", 200));
    EXPECT_EQ(engine.control.trust->lock()->keys.size(), trust::MAX_TRUSTED_DEVICES);
    const auto events = engine.drain();
    ASSERT_EQ(events.size(), MAX_REPORTS_PER_LIST + 2);
    EXPECT_EQ(events[0], base::NodeEvent(base::event::Error{"ignored vouched device 'new1': the trust store already holds 1024 devices"}));
    EXPECT_EQ(events[MAX_REPORTS_PER_LIST],
              base::NodeEvent(base::event::Error{"ignored " + std::to_string(199 - MAX_REPORTS_PER_LIST) + " more vouched devices"}));
    EXPECT_EQ(events.back(), base::NodeEvent(base::event::GroupUpdated{{"new0"}}));
    // The whole store of long ids still goes out as one small frame.
    const auto list = trust_list(*engine.control.trust);
    ASSERT_TRUE(list);
    EXPECT_EQ(list->peers.size(), trust::MAX_TRUSTED_DEVICES);
    const auto encoded = core::message::encode(SyncMessage{*list});
    ASSERT_TRUE(encoded);
    // Even a full store of near-longest ids encodes to well under 1 MiB.
    EXPECT_LT(encoded->size(), 1u << 20);
}

TEST(TrustList, HoldsEveryEntryOrNothingWhenEmpty) {
    TestEngine engine;
    EXPECT_FALSE(trust_list(*engine.control.trust).has_value());
    engine.control.trust->lock()->keys = {{"alpha", key_of(1)}, {"beta", key_of(2)}};
    // Entries come out in the store's key order, the order the map holds them.
    EXPECT_EQ(trust_list(*engine.control.trust).value(), (Peers{{{"alpha", key_of(1)}, {"beta", key_of(2)}}}));
}

TEST(ClearTrust, RemovesAKnownDeviceFromTableAndFile) {
    TestEngine engine;
    engine.control.trust->lock()->keys = {{"beta", key_of(2)}, {"gamma", key_of(3)}};
    ASSERT_TRUE(trust::save_trust_store(*engine.control.trust->lock()));
    const auto before = read_file(engine.dir / "trusted");

    // An unknown id returns false before any save, so the file stays byte for byte the same.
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
    // The erase happens in memory before the failed save, so false reports only the save and the
    // device stays gone.
    EXPECT_FALSE(clear_trust(engine.control, "beta"));
    EXPECT_TRUE(engine.control.trust->lock()->keys.empty());
}

}  // namespace
}  // namespace desktop::node
