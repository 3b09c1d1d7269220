// A trusted peer that tries to bend the trust store of a real node on loopback: ids
// the `trusted` file would read back as another device, more and longer ids than
// any group holds, and keys of low order, with raw connections that then try to use
// what was planted. The node must refuse each, and start again as it was.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/time.h>

#include <asio/read.hpp>
#include <asio/write.hpp>

#include "node/engine_test_support.hpp"
#include "node/handmade_peer.hpp"
#include "node/trust_sync.hpp"
#include "support/vectors.hpp"
#include "transport/hello.hpp"

namespace desktop::testing {
namespace {

using core::message::NotTrusted;
using core::message::PeerKey;
using core::message::Peers;
using core::message::SyncMessage;
using base::event::Error;

core::crypto::Key32 public_of(std::uint8_t seed) { return core::crypto::Identity::from_secret(secret_for(seed)).public_key; }

EventLog::Pred error_is(const std::string& message) {
    return is<Error>([message](const auto& e) { return e.message == message; });
}

std::string vouch_refused(const std::string& id, const std::string& reason) {
    return "ignored vouched device '" + trust::shown_id(id) + "': " + reason;
}

const std::string NOT_STORABLE = "the id is empty, has white space at an end or holds a control character";

// Everything the node sent on a session connection that says hello as `id` with
// `key` and then waits, until the node closes it (bounded by a receive timeout).
std::size_t bytes_until_closed(std::uint16_t port, const std::string& id, const core::crypto::Key32& key) {
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    socket.connect(loopback(port));
    timeval limit{10, 0};
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::vector<std::uint8_t> out{'S'};
    const auto hello = *core::transport::Hello::encode(id, key);
    const auto n = static_cast<std::uint32_t>(hello.size());
    out.insert(out.end(), {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                           static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)});
    out.insert(out.end(), hello.begin(), hello.end());
    asio::write(socket, asio::buffer(out));
    std::size_t total = 0;
    std::uint8_t buf[4096];
    for (;;) {
        std::error_code ec;
        const std::size_t got = socket.read_some(asio::buffer(buf), ec);
        total += got;
        if (ec) {
            EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << "not closed: " << ec.message();
            return total;
        }
    }
}

TEST(HostileTrustTest, AVouchedIdTheFileWouldReadAsAnotherDeviceIsRefusedAndTheVictimKeepsItsKey) {
    TestNode alpha("alpha", 1);
    TestNode alpha_again("alpha", 1, alpha.dir);
    Cluster cluster;
    alpha.trust("bravo", public_of(2));
    alpha.trust("victim", public_of(3));
    cluster.start(alpha);

    // bravo vouches, with its own key, for ids the trimming load would read as "victim".
    const std::vector<std::string> bent = {"victim ", " victim", "\u3000victim", "victim\u00a0", "victim\t",
                                           "vic\ntim", "victim\r", ""};
    {
        HandmadePeer bravo(alpha.port, "bravo", 2);
        Peers list;
        for (const auto& id : bent) list.peers.push_back({id, public_of(2)});
        bravo.send(list);
        for (const auto& id : bent) {
            EXPECT_TRUE(alpha.events->wait_for(error_is(vouch_refused(id, NOT_STORABLE)))) << alpha.events->dump();
        }
    }
    EXPECT_EQ(alpha.events->count(is<base::event::GroupUpdated>()), 0u);
    cluster.stop(alpha);

    // After a restart the victim's line still holds the victim's key.
    const auto file = *alpha.dir / trust::TRUSTED_FILE;
    ASSERT_EQ(trust::load_trust_store(file).value().keys,
              (std::map<std::string, trust::Key32>{{"bravo", public_of(2)}, {"victim", public_of(3)}}));
    alpha_again.rebuild();
    cluster.start(alpha_again);
    // bravo, claiming to be the victim, is told it is not trusted.
    HandmadePeer impostor(alpha_again.port, "victim", 2);
    std::optional<SyncMessage> answer;
    for (int i = 0; i < 4 && !(answer && std::holds_alternative<NotTrusted>(*answer)); ++i) answer = impostor.receive();
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, SyncMessage(NotTrusted{"alpha"}));
    EXPECT_FALSE(alpha_again.has_session("victim"));
    // The real victim still holds a session.
    HandmadePeer victim(alpha_again.port, "victim", 3);
    EXPECT_TRUE(eventually([&] { return alpha_again.has_session("victim"); }, 20s)) << alpha_again.events->dump();
}

TEST(HostileTrustTest, FloodsOfVouchedIdsLeaveABoundedStoreThatStillStartsAndGoesOutWhole) {
    TestNode alpha("alpha", 1);
    TestNode alpha_again("alpha", 1, alpha.dir);
    Cluster cluster;
    alpha.trust("bravo", public_of(2));
    cluster.start(alpha);
    {
        HandmadePeer bravo(alpha.port, "bravo", 2);
        // One frame nearly of the largest size: 250 ids of the longest a hello carries.
        Peers huge;
        for (int i = 0; i < 250; ++i) {
            std::string id(65'535, 'h');
            id.replace(0, 4, std::to_string(1000 + i));
            huge.peers.push_back({std::move(id), public_of(4)});
        }
        bravo.send(huge);
        // Then lists of the longest storable ids until the store is full, and more.
        const std::size_t per_list = node::MAX_NEW_PER_LIST + 44;
        for (std::size_t frame = 0; frame < 6; ++frame) {
            Peers list;
            for (std::size_t i = 0; i < per_list; ++i) {
                std::string id = std::to_string(frame) + "-" + std::to_string(i) + "-";
                id.resize(trust::MAX_DEVICE_ID_BYTES, 'v');
                list.peers.push_back({std::move(id), public_of(4)});
            }
            bravo.send(list);
        }
        // Frames are handled in order: once this one is refused, all were handled.
        bravo.send(Peers{{{"last", public_of(4)}}});
        ASSERT_TRUE(alpha.events->wait_for(
            error_is(vouch_refused("last", "the trust store already holds 1024 devices")), 60s))
            << alpha.events->dump();
    }
    EXPECT_EQ(alpha.control.trust->lock()->keys.size(), trust::MAX_TRUSTED_DEVICES);
    // Every list raised at most its share of error events, and none named a whole long id.
    const auto errors = alpha.events->of<Error>();
    EXPECT_LE(errors.size(), 8 * (node::MAX_REPORTS_PER_LIST + 1));
    for (const auto& e : errors) EXPECT_LT(e.message.size(), 200u);
    cluster.stop(alpha);

    const auto file = *alpha.dir / trust::TRUSTED_FILE;
    EXPECT_LT(std::filesystem::file_size(file), 400'000u);
    auto reloaded = trust::load_trust_store(file);
    ASSERT_TRUE(reloaded) << reloaded.error().message();
    EXPECT_EQ(reloaded->keys.size(), trust::MAX_TRUSTED_DEVICES);

    alpha_again.rebuild();
    cluster.start(alpha_again);
    HandmadePeer bravo(alpha_again.port, "bravo", 2);
    std::optional<SyncMessage> first;
    for (int i = 0; i < 4 && !(first && std::holds_alternative<Peers>(*first)); ++i) first = bravo.receive();
    ASSERT_TRUE(first && std::holds_alternative<Peers>(*first)) << "no trust list after the restart";
    EXPECT_EQ(std::get<Peers>(*first).peers.size(), trust::MAX_TRUSTED_DEVICES);
}

TEST(HostileTrustTest, KeysOfLowOrderAreNeitherStoredNorGoodForASession) {
    const auto points = testsupport::low_order_points();
    TestNode alpha("alpha", 1);
    Cluster cluster;
    alpha.trust("bravo", public_of(2));
    cluster.start(alpha);
    {
        HandmadePeer bravo(alpha.port, "bravo", 2);
        Peers list;
        for (std::size_t i = 0; i < points.size(); ++i) list.peers.push_back({"ghost" + std::to_string(i), points[i].u});
        bravo.send(list);
        for (std::size_t i = 0; i < points.size(); ++i) {
            SCOPED_TRACE(points[i].name);
            EXPECT_TRUE(alpha.events->wait_for(error_is(vouch_refused("ghost" + std::to_string(i), "the key has low order"))));
        }
    }
    EXPECT_EQ(alpha.control.trust->lock()->keys.size(), 1u);

    // Even a ghost planted in the store by an older version gets no session: the
    // handshake itself refuses the key.
    alpha.trust("ghost", trust::Key32{});
    for (const auto& point : points) {
        SCOPED_TRACE(point.name);
        const std::size_t errors = alpha.events->count(is<Error>());
        // The node's own hello arrives, then the connection ends.
        EXPECT_EQ(bytes_until_closed(alpha.port, "ghost", point.u), 4u + 2 + 5 + 32);
        EXPECT_TRUE(alpha.events->wait_count(is<Error>(), errors + 1));
        EXPECT_EQ(alpha.events->of<Error>().back().message, "handshake failed: handshake: peer public key has low order");
        EXPECT_FALSE(alpha.has_session("ghost"));
    }
    EXPECT_EQ(alpha.events->count(paired_with("ghost")), 0u);
}

}  // namespace
}  // namespace desktop::testing
