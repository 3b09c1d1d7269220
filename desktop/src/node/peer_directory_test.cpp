/*
 * Checks the peer directory against a test Control and the paused file on disk. It covers status
 * precedence, and the way disconnect and connect rewrite the paused file only when the set
 * changes. It also checks that paused lines round-trip, and runs the multi-table commands on
 * several threads, so ThreadSanitizer can report a lock-order inversion.
 */
#include "node/peer_directory.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "node/test_control.hpp"
#include "node/trust_sync.hpp"

namespace desktop::node {
namespace {

using desktop::testing::read_file;
using desktop::testing::TestEngine;

// A session handle with a fresh shutdown signal and outbox, enough for the tables to count the
// device as connected.
SessionHandle live_session() { return SessionHandle{std::make_shared<base::WakeSignal>(), base::make_outbox().first, true}; }

TEST(PeerDirectory, StatusFollowsPrecedence) {
    TestEngine engine;
    auto& c = engine.control;
    const SocketAddress addr(asio::ip::make_address("127.0.0.1"), 47653);
    for (const char* id : {"paused-all", "known", "offline"}) c.trust->lock()->keys[id] = {};
    for (const char* id : {"paused-all", "known"}) c.sessions->lock()->emplace(id, live_session());
    (*c.addresses->lock())["available"] = addr;
    (*c.addresses->lock())["known"] = addr;
    // "paused-only" appears in no other table, so it is left out of the result.
    c.paused_store->lock()->ids = {"paused-all", "paused-only"};

    auto peers = get_peers(c);
    std::sort(peers.begin(), peers.end());
    EXPECT_EQ(peers, (std::vector<std::pair<std::string, std::string>>{
                         {"available", "available"}, {"known", "known"}, {"offline", "offline"}, {"paused-all", "paused"}}));
}

TEST(PeerDirectory, DisconnectPausesDurablyAndEndsTheSessionOnce) {
    TestEngine engine;
    auto& c = engine.control;
    auto handle = live_session();
    auto shutdown = handle.shutdown;
    c.sessions->lock()->emplace("beta", handle);
    c.connect_requests->lock()->insert("beta");

    EXPECT_TRUE(disconnect_peer(c, "beta"));
    // Taking the shutdown signal proves end_session raised it on the handle.
    EXPECT_TRUE(shutdown->try_take());
    EXPECT_EQ(c.sessions->lock()->count("beta"), 0u);
    EXPECT_EQ(c.connect_requests->lock()->count("beta"), 0u);
    EXPECT_EQ(read_file(engine.dir / "paused"), "beta\n");

    // Removing the file and disconnecting again shows the second pause leaves the file alone,
    // because the id is already paused. It returns false because no session remains.
    std::filesystem::remove(engine.dir / "paused");
    EXPECT_FALSE(disconnect_peer(c, "beta"));
    EXPECT_FALSE(std::filesystem::exists(engine.dir / "paused"));  // already paused: not rewritten
    EXPECT_TRUE(engine.drain().empty());
}

TEST(PeerDirectory, ConnectUnpausesRecordsTheRequestAndTellsWhetherAnAddressIsKnown) {
    TestEngine engine;
    auto& c = engine.control;
    EXPECT_FALSE(connect_peer(c, "beta"));  // never paused: the file is not written
    EXPECT_FALSE(std::filesystem::exists(engine.dir / "paused"));
    EXPECT_EQ(c.connect_requests->lock()->count("beta"), 1u);

    (*c.addresses->lock())["beta"] = SocketAddress(asio::ip::make_address("127.0.0.1"), 1);
    c.paused_store->lock()->ids = {"beta", "gamma"};
    EXPECT_TRUE(connect_peer(c, "beta"));
    // Un-pausing removes only "beta", so the rewritten file keeps "gamma".
    EXPECT_EQ(read_file(engine.dir / "paused"), "gamma\n");
}

TEST(PausedFile, ReadsTrimmedLinesAndWritesWhatReadsBack) {
    // Lines are trimmed of spaces, tabs and a trailing "\r", and empty lines are dropped.
    EXPECT_EQ(parse_paused_lines("  a \n\n\tb\r\nc"), (std::set<std::string>{"a", "b", "c"}));
    EXPECT_TRUE(parse_paused_lines("").empty());
    TestEngine engine;
    // " spaced " is written with its spaces but reads back trimmed. The id with a line feed is not
    // written at all.
    PausedStore store{engine.dir / "paused", {" spaced ", "line\nfeed", "plain"}};
    ASSERT_TRUE(save_paused(store));
    EXPECT_EQ(read_file(engine.dir / "paused"), " spaced \nplain\n");
    EXPECT_EQ(load_paused(engine.dir / "paused").ids, (std::set<std::string>{"spaced", "plain"}));
    EXPECT_FALSE(std::filesystem::exists(engine.dir / "paused.tmp"));
}

TEST(PausedFile, UnreadableFileGivesAnEmptySet) {
    TestEngine engine;
    // A byte that is not valid UTF-8 empties the whole set, not just its own line.
    desktop::testing::write_file(engine.dir / "paused", "ok\n\xff\n");
    EXPECT_TRUE(load_paused(engine.dir / "paused").ids.empty());
    std::filesystem::remove(engine.dir / "paused");
    // A directory in place of the file is unreadable too, and also gives an empty set.
    std::filesystem::create_directory(engine.dir / "paused");
    EXPECT_TRUE(load_paused(engine.dir / "paused").ids.empty());
}

// Commands and engine steps that take several tables at once, from many threads:
// under ThreadSanitizer a lock-order inversion among them would be reported.
TEST(PeerDirectoryThreads, CommandsAndTrustMergesRunTogetherWithoutInversion) {
    TestEngine engine;
    auto& c = engine.control;
    auto outbound = base::make_outbound();
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
        for (int i = 0; i < 200; ++i) (void)get_peers(c);
    });
    threads.emplace_back([&] {
        for (int i = 0; i < 200; ++i) {
            (void)disconnect_peer(c, "beta");
            (void)connect_peer(c, "beta");
        }
    });
    threads.emplace_back([&] {
        for (int i = 0; i < 200; ++i) {
            c.sessions->lock()->insert_or_assign("beta", live_session());
            (*c.addresses->lock())["beta"] = SocketAddress(asio::ip::make_address("127.0.0.1"), 1);
        }
    });
    threads.emplace_back([&] {
        for (int i = 0; i < 200; ++i) {
            core::message::Peers list{{{"p" + std::to_string(i), {}}}};
            merge_vouched_peers(c.device_id, *c.trust, c.events, outbound, list);
            (void)clear_trust(c, "p" + std::to_string(i));
        }
    });
    for (auto& t : threads) t.join();
    // Each vouched peer is cleared right after it is merged, so the trust store ends empty.
    EXPECT_EQ(c.trust->lock()->keys.size(), 0u);
}

}  // namespace
}  // namespace desktop::node
