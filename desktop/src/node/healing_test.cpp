// Sessions that heal: real nodes in one process on loopback with short liveness and
// redial periods, and hand-made peers that go silent. The network faults themselves
// (a sleeping peer, a partition, an address change) are tested with node processes
// in network namespaces; here a connection is broken from inside the node, as its
// own address going away would break it.
#include <gtest/gtest.h>

#include <thread>

#include "node/engine_test_support.hpp"
#include "node/handmade_peer.hpp"

namespace desktop::testing {
namespace {

using base::event::ClipApplied;
using base::event::Connecting;
using base::event::Disconnected;
using base::event::Paired;
using base::event::Reconnecting;
using core::message::Extension;
using core::message::Features;
using core::message::Ping;
namespace feature = core::message::feature;

void trust_both(TestNode& a, TestNode& b) {
    a.trust(b);
    b.trust(a);
}

// Liveness in tenths of a second, redials in a few, so that each case takes seconds.
node::NodeOptions quick(TestNode& n) {
    auto o = n.options();
    o.limits.link.ping_interval = 100ms;
    o.limits.link.dead_after = 600ms;
    o.limits.link.redial_first = 50ms;
    o.limits.link.redial_fast = 200ms;
    o.limits.link.unreachable_after = 3s;
    return o;
}

// Waits for the hand-made peer's next extension message of type T, skipping others.
template <class T>
std::optional<T> next_extension(HandmadePeer& peer, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        auto m = peer.receive(std::max(left, 1ms));
        if (!m) return std::nullopt;
        if (auto* e = std::get_if<Extension>(&*m)) {
            if (auto* t = std::get_if<T>(e)) return *t;
        }
    }
    return std::nullopt;
}

TEST(HealingTest, ASessionAnnouncesItsFeaturesAndPortAndPingsWhenIdle) {
    TestNode alpha("alpha", 1);
    Cluster cluster;
    alpha.trust("bravo", core::crypto::Identity::from_secret(secret_for(2)).public_key);
    cluster.start(alpha, quick(alpha));
    HandmadePeer bravo(alpha.port, "bravo", 2);
    auto features = next_extension<Features>(bravo, 5s);
    ASSERT_TRUE(features);
    EXPECT_TRUE(features->has(feature::LIVENESS | feature::CLIP_AGE));
    EXPECT_EQ(features->listen_port, alpha.port);
    // Idle, the node pings every 100 ms.
    EXPECT_TRUE(next_extension<Ping>(bravo, 2s));
    EXPECT_TRUE(next_extension<Ping>(bravo, 2s));
    // A ping that asks for an answer is answered at once.
    bravo.send(Extension{Ping{true}});
    EXPECT_TRUE(next_extension<Ping>(bravo, 2s));
}

TEST(HealingTest, APeerThatPingsAndFallsSilentIsGivenUpAndReportedReconnecting) {
    TestNode alpha("alpha", 1);
    Cluster cluster;
    alpha.trust("bravo", core::crypto::Identity::from_secret(secret_for(2)).public_key);
    cluster.start(alpha, quick(alpha));
    HandmadePeer bravo(alpha.port, "bravo", 2);
    bravo.send(Extension{Features{feature::LIVENESS, 0}});
    ASSERT_TRUE(eventually([&] { return alpha.has_session("bravo"); }));
    const auto silent_from = std::chrono::steady_clock::now();
    // bravo's kernel keeps acknowledging: only the missing pings tell.
    ASSERT_TRUE(alpha.events->wait_for(is<Reconnecting>([](auto& r) { return r.device_id == "bravo"; }), 5s))
        << alpha.events->dump();
    const auto noticed = std::chrono::steady_clock::now() - silent_from;
    EXPECT_GE(noticed, 500ms);
    EXPECT_FALSE(alpha.has_session("bravo"));
    EXPECT_EQ(alpha.events->count(is<Disconnected>()), 1u);
    EXPECT_TRUE(alpha.control.lost_since("bravo"));
}

TEST(HealingTest, APeerThatNeverAnnouncedPingsIsNotDroppedForSilence) {
    TestNode alpha("alpha", 1);
    Cluster cluster;
    alpha.trust("bravo", core::crypto::Identity::from_secret(secret_for(2)).public_key);
    cluster.start(alpha, quick(alpha));
    HandmadePeer bravo(alpha.port, "bravo", 2);
    ASSERT_TRUE(eventually([&] { return alpha.has_session("bravo"); }));
    // Three times the silence that ends a session of a peer that pings.
    std::this_thread::sleep_for(1800ms);
    EXPECT_TRUE(alpha.has_session("bravo"));
    EXPECT_EQ(alpha.events->count(is<Disconnected>()), 0u) << alpha.events->dump();
}

TEST(HealingTest, TheSideThatOnlyAcceptedDialsTheDeviceBackAtItsAnnouncedPort) {
    TestNode alpha("alpha", 1), bravo("bravo", 2);
    Cluster cluster;
    trust_both(alpha, bravo);
    bravo.knows_address_of(alpha);
    auto a = quick(alpha);
    a.limits.dial_interval = std::chrono::hours(1);  // alpha's own dialling stays out of it
    auto b = quick(bravo);
    b.limits.dial_interval = std::chrono::hours(1);
    bravo.control.request_connect("alpha");  // bravo dials once, as after pairing by address
    cluster.start(alpha, a);
    cluster.start(bravo, b);
    ASSERT_TRUE(eventually([&] { return alpha.has_session("bravo") && bravo.has_session("alpha"); }));
    // alpha only accepted; it learned where bravo listens from bravo's features.
    ASSERT_TRUE(eventually([&] { return alpha.control.address_of("bravo") == loopback(bravo.port); }));
    const auto before = alpha.events->count(is<Connecting>());
    // alpha's connection fails under it (as when its address goes away).
    EXPECT_EQ(alpha.control.end_sessions_from(asio::ip::address_v4::loopback()), std::vector<std::string>{"bravo"});
    ASSERT_TRUE(alpha.events->wait_count(is<Connecting>(), before + 1, 5s)) << alpha.events->dump();
    ASSERT_TRUE(eventually([&] { return alpha.has_session("bravo") && bravo.has_session("alpha"); }, 5s));
    std::this_thread::sleep_for(300ms);  // any losing connection ends meanwhile
    EXPECT_EQ(alpha.session_count(), 1u);
    EXPECT_EQ(bravo.session_count(), 1u);
    EXPECT_FALSE(alpha.control.lost_since("bravo"));
    bravo.clipboard->set_text("after the heal");
    EXPECT_TRUE(alpha.events->wait_for(is<ClipApplied>([](auto& c) { return c.from == "bravo"; })));
}

TEST(HealingTest, APeerThatClosedItsSessionIsNotDialledBackByTheHigherId) {
    TestNode alpha("alpha", 1), bravo("bravo", 2);
    Cluster cluster;
    trust_both(alpha, bravo);
    alpha.knows_address_of(bravo);
    cluster.start(alpha, quick(alpha));
    cluster.start(bravo, quick(bravo));
    ASSERT_TRUE(eventually([&] { return alpha.has_session("bravo") && bravo.has_session("alpha"); }));
    const auto before = bravo.events->count(is<Connecting>());
    // alpha pauses bravo: bravo sees a peer that closed, not a failed network.
    EXPECT_TRUE(alpha.control.end_session("bravo"));
    alpha.control.set_paused("bravo", true);
    ASSERT_TRUE(bravo.events->wait_for(is<Disconnected>()));
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(bravo.events->count(is<Connecting>()), before) << bravo.events->dump();
    EXPECT_EQ(bravo.events->count(is<Reconnecting>()), 0u);
}

TEST(HealingTest, ANewProvenConnectionTakesOverFromASessionThatNoLongerAnswers) {
    TestNode alpha("alpha", 1);
    Cluster cluster;
    alpha.trust("bravo", core::crypto::Identity::from_secret(secret_for(2)).public_key);
    auto o = quick(alpha);
    // Long enough that only the probe, not the silence limit, decides.
    o.limits.link.ping_interval = 5s;
    o.limits.link.dead_after = 20s;
    cluster.start(alpha, o);
    HandmadePeer old_conn(alpha.port, "bravo", 2);
    old_conn.send(Extension{Features{feature::LIVENESS, 0}});
    ASSERT_TRUE(eventually([&] {
        auto link = alpha.control.session_link("bravo");
        return link && link->peer_has(feature::LIVENESS);
    }));
    const auto old_link = alpha.control.session_link("bravo");
    // The same device on a new connection, which is not the preferred one (bravo
    // sorts higher and dialled): the old rule would keep the old session.
    HandmadePeer new_conn(alpha.port, "bravo", 2);
    ASSERT_TRUE(eventually([&] { return alpha.control.session_link("bravo") != old_link; }, 5s))
        << alpha.events->dump();
    EXPECT_EQ(alpha.session_count(), 1u);
    alpha.clipboard->set_text("to the new connection");
    bool got = false;
    for (int i = 0; i < 20 && !got; ++i) {
        auto m = new_conn.receive(1s);
        if (!m) break;
        if (auto* clip = std::get_if<core::message::Clip>(&*m)) {
            got = std::get<core::message::TextContent>(clip->content).text == "to the new connection";
        }
    }
    EXPECT_TRUE(got);
}

TEST(HealingTest, ALiveSessionThatAnswersItsProbeIsKeptAgainstAReplayedConnection) {
    TestNode alpha("alpha", 1);
    Cluster cluster;
    alpha.trust("bravo", core::crypto::Identity::from_secret(secret_for(2)).public_key);
    auto o = quick(alpha);
    o.limits.link.ping_interval = 5s;
    o.limits.link.dead_after = 20s;
    cluster.start(alpha, o);
    HandmadePeer live(alpha.port, "bravo", 2);
    live.send(Extension{Features{feature::LIVENESS, 0}});
    ASSERT_TRUE(eventually([&] {
        auto link = alpha.control.session_link("bravo");
        return link && link->peer_has(feature::LIVENESS);
    }));
    const auto live_link = alpha.control.session_link("bravo");
    // A second connection that knows the device's key (as a replay of its opening
    // would): alpha asks the live session, which answers.
    std::thread second([&] {
        HandmadePeer intruder(alpha.port, "bravo", 2);
        std::this_thread::sleep_for(3s);
    });
    auto asked = next_extension<Ping>(live, 5s);
    ASSERT_TRUE(asked);
    EXPECT_TRUE(asked->answer);
    live.send(Extension{Ping{}});
    second.join();
    EXPECT_EQ(alpha.control.session_link("bravo"), live_link);
    EXPECT_EQ(alpha.session_count(), 1u);
}

// Both sides' connection fails at once, as in a partition; each copied a clip
// meanwhile. When the session is back each side sends its clip with its age, and
// both keep the newer one.
TEST(HealingTest, ClipsCopiedWhileTheSessionWasDownAreSentWhenItIsBackAndTheNewerWins) {
    TestNode alpha("alpha", 1), bravo("bravo", 2);
    Cluster cluster;
    trust_both(alpha, bravo);
    alpha.knows_address_of(bravo);
    auto a = quick(alpha);
    auto b = quick(bravo);
    // The session stays down for a second, so that both copies fall inside it.
    a.limits.link.redial_first = a.limits.link.redial_fast = 1500ms;
    b.limits.link.redial_first = b.limits.link.redial_fast = 1500ms;
    a.limits.dial_interval = b.limits.dial_interval = std::chrono::hours(1);
    // bravo listens before alpha makes its one dial at start.
    cluster.start(bravo, b);
    cluster.start(alpha, a);
    ASSERT_TRUE(eventually([&] { return alpha.has_session("bravo") && bravo.has_session("alpha"); }));
    // Both links fail before either side closes, so neither takes the other's close
    // for a deliberate one.
    alpha.control.session_link("bravo")->mark_failed();
    bravo.control.session_link("alpha")->mark_failed();
    alpha.control.end_sessions_from(asio::ip::address_v4::loopback());
    bravo.control.end_sessions_from(asio::ip::address_v4::loopback());
    ASSERT_TRUE(eventually([&] { return !alpha.has_session("bravo") && !bravo.has_session("alpha"); }, 2s))
        << alpha.events->dump() << bravo.events->dump();
    const auto alpha_applied = alpha.events->count(is<ClipApplied>());
    const auto bravo_applied = bravo.events->count(is<ClipApplied>());
    alpha.clipboard->set_text("older, from alpha");
    ASSERT_TRUE(alpha.events->wait_for(is<base::event::ClipBroadcast>()));
    std::this_thread::sleep_for(200ms);
    bravo.clipboard->set_text("newer, from bravo");
    ASSERT_TRUE(bravo.events->wait_for(is<base::event::ClipBroadcast>()));
    ASSERT_TRUE(eventually([&] { return alpha.has_session("bravo") && bravo.has_session("alpha"); }, 8s));
    ASSERT_TRUE(alpha.events->wait_count(is<ClipApplied>(), alpha_applied + 1, 5s)) << alpha.events->dump();
    std::this_thread::sleep_for(1s);  // whatever else was coming has come
    EXPECT_EQ(std::get<std::string>(alpha.clipboard->content()), "newer, from bravo");
    EXPECT_EQ(std::get<std::string>(bravo.clipboard->content()), "newer, from bravo");
    EXPECT_EQ(bravo.events->count(is<ClipApplied>()), bravo_applied) << bravo.events->dump();
}

TEST(HealingTest, AClipTheDeviceAlreadyHadIsNotSentAgainAfterAReconnect) {
    TestNode alpha("alpha", 1), bravo("bravo", 2);
    Cluster cluster;
    trust_both(alpha, bravo);
    alpha.knows_address_of(bravo);
    cluster.start(alpha, quick(alpha));
    cluster.start(bravo, quick(bravo));
    ASSERT_TRUE(eventually([&] { return alpha.has_session("bravo") && bravo.has_session("alpha"); }));
    alpha.clipboard->set_text("delivered before the break");
    ASSERT_TRUE(bravo.events->wait_for(is<ClipApplied>()));
    std::this_thread::sleep_for(1500ms);  // bravo's pings came after the clip
    // bravo's clipboard moves on by itself (another program), without a copy event.
    alpha.control.end_sessions_from(asio::ip::address_v4::loopback());
    ASSERT_TRUE(alpha.events->wait_for(is<Reconnecting>()));
    ASSERT_TRUE(eventually([&] { return alpha.has_session("bravo") && bravo.has_session("alpha"); }, 5s));
    std::this_thread::sleep_for(2500ms);  // past the wait for bravo's features
    EXPECT_EQ(bravo.events->count(is<ClipApplied>()), 1u) << bravo.events->dump();
}

}  // namespace
}  // namespace desktop::testing
