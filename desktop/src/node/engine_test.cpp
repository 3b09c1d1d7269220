// Several real nodes in one process, on loopback: pairing, sessions, trust
// spreading, pausing, clip mirroring and restarts.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>

#include <asio/signal_set.hpp>
#include <asio/write.hpp>

#include "clipboard/test_images.hpp"
#include "discovery/discovery.hpp"
#include "node/engine_test_support.hpp"
#include "node/peer_directory.hpp"
#include "node/peers_store.hpp"
#include "transport/transport_error.hpp"

namespace desktop::testing {
namespace {

using base::event::ClipApplied;
using base::event::ClipBroadcast;
using base::event::Disconnected;
using base::event::GroupUpdated;
using base::event::Paired;
using base::event::PairFailed;
using base::event::TrustConflict;

std::string address_of(const TestNode& n) { return "127.0.0.1:" + std::to_string(n.port); }

std::vector<Paired> paired_events(TestNode& n, const std::string& other) {
    std::vector<Paired> out;
    for (const auto& p : n.events->of<Paired>()) {
        if (p.device_id == other) out.push_back(p);
    }
    return out;
}

std::string status_of(TestNode& n, const std::string& other) {
    for (const auto& [id, status] : node::get_peers(n.control)) {
        if (id == other) return status;
    }
    return "(absent)";
}

std::vector<std::string> history_texts(TestNode& n) {
    std::vector<std::string> out;
    auto h = n.control.history->lock();
    for (const auto& item : h->items) {
        if (auto* t = std::get_if<core::message::TextContent>(&item.content)) out.push_back(t->text);
    }
    return out;
}

std::size_t history_images(TestNode& n) {
    std::size_t count = 0;
    auto h = n.control.history->lock();
    for (const auto& item : h->items) count += std::holds_alternative<core::message::ImageContent>(item.content);
    return count;
}

// Two nodes that already trust each other, each knowing the other's address.
void trust_both(TestNode& a, TestNode& b) {
    a.trust(b);
    b.trust(a);
    a.knows_address_of(b);
    b.knows_address_of(a);
}

// Another process can take the port the harness chose before the node binds it; the
// node then starts on another port rather than failing whichever test it serves, and
// a device that knew its address dials the new one. That holds as well for options a
// test adjusted, as long as they still carry the harness's port.
TEST(ClusterTest, ANodeWhosePortIsTakenMeanwhileStartsOnAnotherOne) {
    for (const bool adjusted : {false, true}) {
        SCOPED_TRACE(adjusted ? "options the test adjusted" : "the harness's options");
        TestNode alpha("alpha", 1), bravo("bravo", 2);
        trust_both(alpha, bravo);
        const auto taken = alpha.port;
        asio::io_context elsewhere;
        asio::ip::tcp::acceptor squatter(elsewhere, loopback(taken));
        Cluster cluster;
        if (adjusted) {
            auto options = alpha.options();
            options.limits.proof = 2s;
            cluster.start(alpha, options);
        } else {
            cluster.start(alpha);
        }
        EXPECT_NE(alpha.port, taken);
        const auto listening = alpha.events->of<base::event::Listening>();
        ASSERT_EQ(listening.size(), 1u);
        EXPECT_EQ(listening.back().port, alpha.port);
        EXPECT_EQ(bravo.control.address_of("alpha"), loopback(alpha.port));
        cluster.start(bravo);
        EXPECT_TRUE(eventually([&] { return alpha.has_session("bravo") && bravo.has_session("alpha"); }));
    }
}

TEST(EngineTest, JoiningThroughTheAddressBookPairsBothSidesWithOneCodeAndConnects) {
    TestNode alpha("alpha", 1), bravo("bravo", 2);
    Cluster cluster;
    auto network = core::discovery::MemoryNetwork::create();
    auto with_mdns = [&](TestNode& n) {
        auto o = n.options();
        o.discovery = true;
        o.responder = network->starter({asio::ip::address_v4::loopback()});
        return o;
    };
    cluster.start(alpha, with_mdns(alpha));
    cluster.start(bravo, with_mdns(bravo));
    ASSERT_TRUE(bravo.events->wait_for(is<base::event::Discovered>([](auto& d) { return d.device_id == "alpha"; })));
    ASSERT_TRUE(alpha.events->wait_for(is<base::event::Discovered>([](auto& d) { return d.device_id == "bravo"; })));
    EXPECT_EQ(status_of(bravo, "alpha"), "available");

    const std::string code = node::host_pairing(alpha.control);
    ASSERT_EQ(code.size(), 6u);
    auto joined = cluster.run(node::join_pairing(bravo.control, "alpha", code));
    ASSERT_TRUE(joined) << joined.error().message();

    ASSERT_TRUE(alpha.events->wait_count(paired_with("bravo"), 2)) << alpha.events->dump();
    ASSERT_TRUE(bravo.events->wait_count(paired_with("alpha"), 2)) << bravo.events->dump();
    const auto on_alpha = paired_events(alpha, "bravo");
    const auto on_bravo = paired_events(bravo, "alpha");
    EXPECT_EQ(on_alpha[0].status, base::PairStatus::NewlyTrusted);
    EXPECT_EQ(on_bravo[0].status, base::PairStatus::NewlyTrusted);
    EXPECT_EQ(on_alpha[1].status, base::PairStatus::Known);  // the session
    EXPECT_EQ(on_bravo[1].status, base::PairStatus::Known);
    EXPECT_EQ(on_alpha[0].code, on_bravo[0].code);
    EXPECT_EQ(on_alpha[1].code, on_alpha[0].code);
    // Only the lower id dialled. It may have dialled twice: its first dial can reach
    // bravo before bravo has recorded alpha's key, and that session is refused.
    EXPECT_GE(alpha.events->count(is<base::event::Connecting>()), 1u);
    EXPECT_EQ(bravo.events->count(is<base::event::Connecting>()), 0u);
    EXPECT_EQ(status_of(alpha, "bravo"), "known");
    EXPECT_TRUE(bravo.trusts("alpha"));
    // The code is used up.
    EXPECT_FALSE(alpha.control.pairing->lock()->has_value());
    // Trust survives in the file.
    auto reloaded = trust::load_trust_store(*alpha.dir / trust::TRUSTED_FILE);
    ASSERT_TRUE(reloaded);
    EXPECT_EQ(reloaded->keys.at("bravo"), bravo.public_key());
}

TEST(EngineTest, AddingByAddressPairsAndTheHigherIdDialsTheAddressItTyped) {
    TestNode alpha("alpha", 1), bravo("bravo", 2);
    Cluster cluster;
    cluster.start(alpha);
    cluster.start(bravo);

    const std::string code = node::host_pairing(alpha.control);
    auto added = cluster.run(node::add_peer_manual(bravo.control, "  " + address_of(alpha) + " ", code));
    ASSERT_TRUE(added) << added.error().message();
    EXPECT_EQ(*added, "alpha");
    EXPECT_EQ(bravo.control.dial_always->lock()->count("alpha"), 1u);

    // alpha never learnt bravo's address, so only bravo can have dialled (more than
    // once when a loaded machine lets a handshake outlast the tests' one-second
    // limits).
    ASSERT_TRUE(eventually([&] { return alpha.has_session("bravo") && bravo.has_session("alpha"); }))
        << alpha.events->dump() << bravo.events->dump();
    EXPECT_GE(bravo.events->count(is<base::event::Connecting>()), 1u);
    EXPECT_EQ(alpha.events->count(is<base::event::Connecting>()), 0u);
    ASSERT_TRUE(eventually([&] { return node::load_peers(*bravo.dir / node::PEERS_FILE).entries.count("alpha") == 1; }));
    EXPECT_EQ(node::load_peers(*bravo.dir / node::PEERS_FILE).entries.at("alpha"), loopback(alpha.port));
}

TEST(EngineTest, PairingAgainReportsKnownAndAfterAKeyChangeUpdated) {
    auto alpha_dir = std::make_shared<TempDir>();
    TestNode alpha("alpha", 1, alpha_dir), bravo("bravo", 2);
    TestNode alpha_new_key("alpha", 9, alpha_dir);
    Cluster cluster;
    cluster.start(alpha);
    cluster.start(bravo);

    // The status of the `paired` event the pairing itself sends on bravo.
    auto pair = [&](TestNode& host) -> std::optional<base::PairStatus> {
        const std::size_t before = paired_events(bravo, "alpha").size();
        auto added = cluster.run(node::add_peer_manual(bravo.control, address_of(host), node::host_pairing(host.control)));
        if (!added) {
            ADD_FAILURE() << added.error().message();
            return std::nullopt;
        }
        // A session that registers meanwhile reports `known` too, before or after
        // the pairing's own report; a status other than `known` can only be the
        // pairing's.
        const auto after = paired_events(bravo, "alpha");
        if (after.size() <= before) {
            ADD_FAILURE() << bravo.events->dump();
            return std::nullopt;
        }
        for (std::size_t i = before; i < after.size(); ++i) {
            if (after[i].status != base::PairStatus::Known) return after[i].status;
        }
        return base::PairStatus::Known;
    };
    EXPECT_EQ(pair(alpha), base::PairStatus::NewlyTrusted);
    ASSERT_TRUE(eventually([&] { return alpha.has_session("bravo") && bravo.has_session("alpha"); }));
    const auto trust_file = *bravo.dir / trust::TRUSTED_FILE;
    const auto written = std::filesystem::last_write_time(trust_file);
    EXPECT_EQ(pair(alpha), base::PairStatus::Known);
    EXPECT_EQ(std::filesystem::last_write_time(trust_file), written);

    // alpha comes back with another key: pairing again replaces the stored one.
    cluster.stop(alpha);
    alpha_new_key.rebuild();
    cluster.start(alpha_new_key);
    EXPECT_EQ(pair(alpha_new_key), base::PairStatus::Updated);
    EXPECT_EQ(bravo.control.trust->lock()->keys.at("alpha"), alpha_new_key.public_key());
    EXPECT_EQ(trust::load_trust_store(trust_file)->keys.at("alpha"), alpha_new_key.public_key());
}

TEST(EngineTest, ThreeWrongCodesUseTheCodeUp) {
    TestNode alpha("alpha", 1), bravo("bravo", 2);
    Cluster cluster;
    cluster.start(alpha);
    cluster.start(bravo);
    const std::string code = node::host_pairing(alpha.control);
    const std::string wrong = code == "000000" ? "000001" : "000000";
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        auto added = cluster.run(node::add_peer_manual(bravo.control, address_of(alpha), wrong));
        ASSERT_FALSE(added);
        EXPECT_EQ(added.error().message(), "wrong code, or the device didn't respond");
    }
    ASSERT_TRUE(alpha.events->wait_count(is<PairFailed>([](auto& f) { return f.reason == "wrong code"; }), 3));
    EXPECT_FALSE(alpha.control.pairing->lock()->has_value());

    auto late = cluster.run(node::add_peer_manual(bravo.control, address_of(alpha), code));
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().message(), "wrong code, or the device didn't respond");
    ASSERT_TRUE(alpha.events->wait_for(is<PairFailed>([](auto& f) {
        return f.device_id == "(incoming)" && f.reason == "no active pairing code";
    })));
    EXPECT_FALSE(alpha.trusts("bravo"));
    EXPECT_FALSE(bravo.trusts("alpha"));
}

TEST(EngineTest, ParallelGuessesGetNoMoreExchangesThanTheCodeHasAttempts) {
    TestNode alpha("alpha", 1), bravo("bravo", 2);
    Cluster cluster;
    cluster.start(alpha);
    cluster.start(bravo);
    const std::string code = node::host_pairing(alpha.control);

    // Three strangers open exchanges and stay silent inside them.
    std::vector<std::unique_ptr<asio::ip::tcp::socket>> strangers;
    for (int i = 0; i < 3; ++i) {
        auto s = std::make_unique<asio::ip::tcp::socket>(cluster.io());
        s->connect(loopback(alpha.port));
        const std::uint8_t p = 'P';
        asio::write(*s, asio::buffer(&p, 1));
        strangers.push_back(std::move(s));
    }
    ASSERT_TRUE(eventually([&] { return alpha.control.pairing->lock()->value().attempts_left == 0; }));

    // Even the right code finds no exchange left to run.
    auto added = cluster.run(node::add_peer_manual(bravo.control, address_of(alpha), code));
    ASSERT_FALSE(added);
    ASSERT_TRUE(alpha.events->wait_for(is<PairFailed>([](auto& f) { return f.reason == "no active pairing code"; })));
    EXPECT_FALSE(alpha.trusts("bravo"));

    // The strangers' exchanges run out of time and each costs its attempt.
    ASSERT_TRUE(alpha.events->wait_count(is<PairFailed>([](auto& f) { return f.reason == "wrong code"; }), 3, 10s));
    EXPECT_FALSE(alpha.control.pairing->lock()->has_value());
}

// Two devices that both know the code join at the same moment: the code pairs one
// of them, whichever exchange ends first; the other is refused on the host.
TEST(EngineTest, ACodeUsedByTwoJoinersAtOnceTrustsOnlyOne) {
    TestNode alpha("alpha", 1), bravo("bravo", 2), charlie("charlie", 3);
    Cluster cluster;
    for (auto* n : {&alpha, &bravo, &charlie}) cluster.start(*n);
    const std::string code = node::host_pairing(alpha.control);
    std::atomic<int> answered{0};
    for (auto* joiner : {&bravo, &charlie}) {
        asio::co_spawn(cluster.io(), node::add_peer_manual(joiner->control, address_of(alpha), code),
                       [&answered](std::exception_ptr, auto) { ++answered; });
    }
    ASSERT_TRUE(eventually([&] { return answered == 2; }, 20s));
    const auto refused = is<PairFailed>([](auto& f) { return f.reason == "no active pairing code"; });
    // Later "known" reports come from the sessions, not from the code.
    const auto newly = is<Paired>([](auto& p) { return p.status == base::PairStatus::NewlyTrusted; });
    ASSERT_TRUE(alpha.events->wait_count(newly, 1, 10s));
    ASSERT_TRUE(alpha.events->wait_count(refused, 1, 10s)) << alpha.events->dump();
    EXPECT_EQ(alpha.events->count(newly), 1u) << alpha.events->dump();
    EXPECT_NE(alpha.trusts("bravo"), alpha.trusts("charlie"));
}

TEST(EngineTest, WhenBothDialAtOnceTheLowerIdsConnectionIsTheOneSessionOnEachSide) {
    TestNode alpha("alpha", 1), bravo("bravo", 2);
    Cluster cluster;
    alpha.trust(bravo);
    bravo.trust(alpha);
    // bravo sorts higher and dials only because the user asked it to.
    bravo.control.connect_requests->lock()->insert("alpha");
    // Each node on an mDNS network of its own, so the test decides when each
    // learns of the other: both at once.
    auto alpha_net = core::discovery::MemoryNetwork::create();
    auto bravo_net = core::discovery::MemoryNetwork::create();
    auto options = [](TestNode& n, const std::shared_ptr<core::discovery::MemoryNetwork>& net) {
        auto o = n.options();
        o.discovery = true;
        o.responder = net->starter();
        o.limits.dial_interval = std::chrono::hours(1);  // only the discoveries dial
        // Nothing dials again here, so a handshake that ran past the harness's short
        // deadlines on a loaded machine would leave no connection at all: the race
        // gets the program's own deadlines.
        o.limits.first_byte = node::EngineLimits{}.first_byte;
        o.limits.hello = node::EngineLimits{}.hello;
        return o;
    };
    cluster.start(alpha, options(alpha, alpha_net));
    cluster.start(bravo, options(bravo, bravo_net));
    auto instance = [](const TestNode& n) {
        core::discovery::ResolvedInstance i;
        i.full_name = n.id + "." + std::string(core::discovery::SERVICE_TYPE);
        i.addresses = {asio::ip::address_v4::loopback()};
        i.port = n.port;
        i.txt = {{"id", n.id}};
        return i;
    };
    // Both decide to dial within microseconds, normally long before either
    // handshake is over. (Should one node's session register on the other first,
    // the other finds it live and does not dial, so neither side is sure to report
    // `connecting`; the outcome below is the same.)
    alpha_net->publish(std::string(core::discovery::SERVICE_TYPE), instance(bravo));
    bravo_net->publish(std::string(core::discovery::SERVICE_TYPE), instance(alpha));
    ASSERT_TRUE(eventually([&] { return alpha.has_session("bravo") && bravo.has_session("alpha"); }));
    std::this_thread::sleep_for(1s);  // let the losing connection end on both sides

    EXPECT_EQ(alpha.session_count(), 1u);
    EXPECT_EQ(bravo.session_count(), 1u);
    // Normally one `paired` and no `disconnected` per side. When the losing
    // connection is closed by the other end before this end has registered the
    // winner, the loser briefly owned the entry here and ends with `disconnected`;
    // the winner then reports `paired` again. Either way the pair ends up known.
    for (auto* n : {&alpha, &bravo}) {
        SCOPED_TRACE(n->id);
        const std::string other = n == &alpha ? "bravo" : "alpha";
        EXPECT_EQ(n->events->count(paired_with(other)), n->events->count(is<Disconnected>()) + 1) << n->events->dump();
        EXPECT_LE(n->events->count(is<Disconnected>()), 1u);
    }
    // The lower id's connection is the one that stays when both dialled. When
    // bravo's session was up on alpha before alpha's discovery came, alpha did not
    // dial, and bravo's connection is the one session.
    const bool alpha_dialled = alpha.events->count(is<base::event::Connecting>()) > 0;
    EXPECT_EQ(alpha.control.sessions->lock()->at("bravo").preferred, alpha_dialled);
    EXPECT_EQ(bravo.control.sessions->lock()->at("alpha").preferred, alpha_dialled);
    EXPECT_TRUE(bravo.control.connect_requests->lock()->empty());
    // The survivor carries clips.
    alpha.clipboard->set_text("after the race");
    EXPECT_TRUE(bravo.events->wait_for(is<ClipApplied>()));
}

TEST(EngineTest, TrustSpreadsToAThirdDeviceAndAConflictingVouchIsReported) {
    TestNode alpha("alpha", 1), bravo("bravo", 2), charlie("charlie", 3);
    Cluster cluster;
    trust_both(alpha, bravo);
    trust_both(alpha, charlie);
    bravo.knows_address_of(charlie);
    charlie.knows_address_of(bravo);
    // alpha and charlie disagree about delta's key.
    alpha.trust("delta", secret_for(40));
    charlie.trust("delta", secret_for(41));
    cluster.start(alpha);
    cluster.start(bravo);
    cluster.start(charlie);

    ASSERT_TRUE(bravo.events->wait_for(is<GroupUpdated>([](auto& g) {
        return std::find(g.added.begin(), g.added.end(), "charlie") != g.added.end();
    }))) << bravo.events->dump();
    ASSERT_TRUE(charlie.events->wait_for(is<GroupUpdated>([](auto& g) {
        return std::find(g.added.begin(), g.added.end(), "bravo") != g.added.end();
    }))) << charlie.events->dump();
    EXPECT_EQ(bravo.control.trust->lock()->keys.at("charlie"), charlie.public_key());
    ASSERT_TRUE(charlie.events->wait_for(
        is<base::event::Error>([](auto& e) { return e.message == "ignored a different key vouched for known device 'delta'"; })));
    EXPECT_EQ(charlie.control.trust->lock()->keys.at("delta"), secret_for(41));

    // Vouched-for devices then connect to each other directly.
    EXPECT_TRUE(eventually([&] { return bravo.has_session("charlie") && charlie.has_session("bravo"); }));
}

TEST(EngineTest, AChangedKeyGetsANotTrustedNoticeAndBothSidesReportTheConflict) {
    TestNode alpha("alpha", 1), bravo("bravo", 2);
    Cluster cluster;
    trust_both(alpha, bravo);
    alpha.trust("bravo", secret_for(77));  // not the key bravo presents
    cluster.start(alpha);
    cluster.start(bravo);

    ASSERT_TRUE(alpha.events->wait_for(is<TrustConflict>([](auto& t) { return t.device_id == "bravo"; })));
    ASSERT_TRUE(bravo.events->wait_for(is<TrustConflict>([](auto& t) { return t.device_id == "alpha"; })))
        << bravo.events->dump();
    ASSERT_TRUE(bravo.events->wait_for(is<Disconnected>([](auto& d) { return d.device_id == "alpha"; })));
    EXPECT_EQ(alpha.control.trust->lock()->keys.at("bravo"), secret_for(77));
    EXPECT_EQ(alpha.events->count(paired_with("bravo")), 0u);
}

TEST(EngineTest, DisconnectPausesAndConnectResumes) {
    TestNode alpha("alpha", 1), bravo("bravo", 2);
    Cluster cluster;
    trust_both(alpha, bravo);
    cluster.start(alpha);
    cluster.start(bravo);
    ASSERT_TRUE(eventually([&] { return alpha.has_session("bravo") && bravo.has_session("alpha"); }));
    EXPECT_EQ(status_of(alpha, "bravo"), "known");

    const std::size_t dials = alpha.events->count(is<base::event::Connecting>());
    EXPECT_TRUE(node::disconnect_peer(alpha.control, "bravo"));
    ASSERT_TRUE(bravo.events->wait_for(is<Disconnected>()));
    std::this_thread::sleep_for(1s);  // ticks pass; the paused peer is not dialled
    EXPECT_EQ(alpha.events->count(is<Disconnected>()), 0u);
    EXPECT_EQ(status_of(alpha, "bravo"), "paused");
    EXPECT_EQ(status_of(bravo, "alpha"), "offline");
    EXPECT_EQ(alpha.events->count(is<base::event::Connecting>()), dials);

    EXPECT_TRUE(node::connect_peer(alpha.control, "bravo"));
    ASSERT_TRUE(alpha.events->wait_count(paired_with("bravo"), 2));
    ASSERT_TRUE(eventually([&] { return status_of(bravo, "alpha") == "known"; }));
    EXPECT_EQ(status_of(alpha, "bravo"), "known");
}

TEST(EngineTest, TextAndImageClipsMirrorBothWaysWithoutEchoes) {
    TestNode alpha("alpha", 1), bravo("bravo", 2);
    Cluster cluster;
    trust_both(alpha, bravo);
    cluster.start(alpha);
    cluster.start(bravo);
    ASSERT_TRUE(eventually([&] { return alpha.has_session("bravo") && bravo.has_session("alpha"); }));

    alpha.clipboard->set_text("from alpha");
    ASSERT_TRUE(bravo.events->wait_for(is<ClipApplied>([](auto& c) { return c.from == "alpha" && c.kind == "text"; })));
    EXPECT_EQ(std::get<std::string>(bravo.clipboard->content()), "from alpha");

    const clipboard::EncodedImage picture{clipboard::ImageFormat::Tiff, clipboard::test_images::tiny_rgb_tiff(3, 2)};
    ASSERT_TRUE(clipboard::decode_image(picture));
    // The clipboard thread takes its new baseline just after reporting the write;
    // a copy made in that instant would be taken for the write itself.
    std::this_thread::sleep_for(100ms);
    bravo.clipboard->set_image(picture);
    ASSERT_TRUE(alpha.events->wait_for(is<ClipApplied>([](auto& c) { return c.from == "bravo" && c.kind == "image"; })))
        << alpha.events->dump() << bravo.events->dump();
    const auto content = alpha.clipboard->content();
    auto rgba = std::get_if<clipboard::MemoryClipboard::Rgba>(&content);
    ASSERT_NE(rgba, nullptr);
    EXPECT_EQ(rgba->image.width, 3u);
    EXPECT_EQ(rgba->image.height, 2u);

    // Several poll periods later nothing has come back: no echo either way.
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(alpha.events->count(is<ClipApplied>()), 1u) << alpha.events->dump();
    EXPECT_EQ(bravo.events->count(is<ClipApplied>()), 1u) << bravo.events->dump();
    EXPECT_EQ(alpha.events->count(is<ClipBroadcast>()), 1u);
    EXPECT_EQ(bravo.events->count(is<ClipBroadcast>()), 1u);
    for (auto* n : {&alpha, &bravo}) {
        SCOPED_TRACE(n->id);
        EXPECT_EQ(history_texts(*n), std::vector<std::string>{"from alpha"});
        EXPECT_EQ(history_images(*n), 1u);
    }
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Sanitized builds take seconds per pass over a screenshot: a picture just over one
// frame takes the same path there.
constexpr std::uint32_t LARGE_W = 2304, LARGE_H = 1900;
#else
constexpr std::uint32_t LARGE_W = 3840, LARGE_H = 2160;
#endif

// A screenshot of a 4K display is twice what one frame holds; between two nodes it
// travels in pieces and lands pixel for pixel, once, in each history, with no echo.
TEST(EngineTest, ScreenSizedImagesTooLargeForAFrameMirrorBothWaysPixelExact) {
    TestNode alpha("alpha", 1), bravo("bravo", 2);
    Cluster cluster;
    trust_both(alpha, bravo);
    cluster.start(alpha);
    cluster.start(bravo);
    ASSERT_TRUE(eventually([&] { return alpha.has_session("bravo") && bravo.has_session("alpha"); }));
    ASSERT_TRUE(eventually([&] {
        auto link = alpha.control.session_link("bravo");
        return link && link->peer_features();
    }));

    const struct {
        TestNode* from;
        TestNode* to;
        std::uint32_t w, h;
    } ways[] = {{&alpha, &bravo, LARGE_W, LARGE_H}, {&bravo, &alpha, LARGE_H, LARGE_W}};
    for (const auto& way : ways) {
        SCOPED_TRACE(way.from->id);
        const clipboard::EncodedImage picture{clipboard::ImageFormat::Tiff,
                                              clipboard::test_images::tiny_rgb_tiff(way.w, way.h)};
        const auto expected = clipboard::decode_image(picture);
        ASSERT_TRUE(expected);
        ASSERT_GT(expected->pixels.size(), std::size_t{core::transport::MAX_FRAME});
        // A copy made just as the clipboard thread takes its baseline after a write
        // would be taken for that write.
        std::this_thread::sleep_for(100ms);
        way.from->clipboard->set_image(picture);
        ASSERT_TRUE(way.to->events->wait_for(
            is<ClipApplied>([&](auto& c) { return c.from == way.from->id && c.kind == "image"; }), 60s))
            << way.from->events->dump() << way.to->events->dump();
        const auto content = way.to->clipboard->content();
        const auto* rgba = std::get_if<clipboard::MemoryClipboard::Rgba>(&content);
        ASSERT_NE(rgba, nullptr);
        EXPECT_EQ(rgba->image.width, way.w);
        EXPECT_EQ(rgba->image.height, way.h);
        EXPECT_TRUE(rgba->image.pixels == expected->pixels) << "the pixels differ";
    }
    std::this_thread::sleep_for(1s);
    for (auto* n : {&alpha, &bravo}) {
        SCOPED_TRACE(n->id);
        EXPECT_EQ(n->events->count(is<ClipApplied>()), 1u) << n->events->dump();
        EXPECT_EQ(n->events->count(is<base::event::Error>(
                      [](auto& e) { return e.message.find("image") != std::string::npos; })),
                  0u)
            << n->events->dump();
        EXPECT_EQ(history_images(*n), 2u);
    }
}

TEST(EngineTest, AClipCopiedTheMomentADeviceConnectsReachesIt) {
    TestNode alpha("alpha", 1), bravo("bravo", 2);
    Cluster cluster;
    trust_both(alpha, bravo);
    // Job records of transfers to another device: a new session reads every one of
    // them once it has registered, which holds its writer back for a while.
    const auto send_dir = alpha.control.transfers->send_dir;
    std::filesystem::create_directories(send_dir);
    for (int i = 0; i < 30000; ++i) std::ofstream(send_dir / (std::to_string(i) + ".job")) << "dest\tzulu\n";
    cluster.start(bravo);
    cluster.start(alpha);
    ASSERT_TRUE(eventually([&] { return alpha.has_session("bravo"); }, 30s));
    alpha.clipboard->set_text("copied as it connected");
    ASSERT_TRUE(bravo.events->wait_for(is<ClipApplied>(), 30s))
        << alpha.events->dump() << "bravo:\n" << bravo.events->dump();
    EXPECT_EQ(std::get<std::string>(bravo.clipboard->content()), "copied as it connected");
}

TEST(EngineTest, ARestartedNodeRedialsFromItsPeersFile) {
    auto alpha_dir = std::make_shared<TempDir>();
    TestNode alpha("alpha", 1, alpha_dir), bravo("bravo", 2);
    TestNode alpha_again("alpha", 1, alpha_dir);
    Cluster cluster;
    trust_both(alpha, bravo);
    alpha_again.rebuild();  // picks up the trust written above
    cluster.start(alpha);
    cluster.start(bravo);
    ASSERT_TRUE(eventually([&] { return bravo.has_session("alpha") && alpha.has_session("bravo"); }));
    const auto peers = node::load_peers(*alpha_dir / node::PEERS_FILE);
    ASSERT_EQ(peers.entries.count("bravo"), 1u);
    EXPECT_EQ(peers.entries.at("bravo"), loopback(bravo.port));

    cluster.stop(alpha);
    ASSERT_TRUE(bravo.events->wait_for(is<Disconnected>()));
    ASSERT_TRUE(alpha_again.control.addresses->lock()->empty());
    cluster.start(alpha_again);
    ASSERT_TRUE(alpha_again.events->wait_for(paired_with("bravo"))) << alpha_again.events->dump();
    EXPECT_TRUE(eventually([&] { return bravo.events->count(paired_with("alpha")) == 2; }));
}

TEST(EngineTest, AMessageTooLargeForAFrameIsSkippedAndTheSessionGoesOn) {
    TestNode alpha("alpha", 1), bravo("bravo", 2);
    Cluster cluster;
    trust_both(alpha, bravo);
    cluster.start(alpha);
    cluster.start(bravo);
    ASSERT_TRUE(eventually([&] { return alpha.has_session("bravo") && bravo.has_session("alpha"); }));

    core::message::Clip huge{"alpha", core::message::TextContent{std::string(17u << 20, 'x')}};
    ASSERT_TRUE(alpha.control.outbound->lock()->value().send(core::message::SyncMessage{std::move(huge)}));
    // Encoding 17 MiB takes seconds under ThreadSanitizer on a loaded machine.
    ASSERT_TRUE(alpha.events->wait_for(error_starting("clip too large to send: "), 60s)) << alpha.events->dump();
    const auto errors = alpha.events->of<base::event::Error>();
    EXPECT_NE(errors.back().message.find(" bytes"), std::string::npos);

    alpha.clipboard->set_text("small enough");
    ASSERT_TRUE(bravo.events->wait_for(is<ClipApplied>()));
    EXPECT_EQ(std::get<std::string>(bravo.clipboard->content()), "small enough");
    EXPECT_EQ(alpha.events->count(is<Disconnected>()), 0u);
    EXPECT_EQ(bravo.events->count(is<Disconnected>()), 0u);
}

}  // namespace
}  // namespace desktop::testing

namespace desktop::testing {
namespace {

TEST(RunLoopTest, SigtermEndsTheRunLoopAndStopNodeEndsAnother) {
    TestNode alpha("alpha", 1), bravo("bravo", 2);
    Cluster cluster;
    auto options = alpha.options();
    options.handle_signals = true;
    cluster.start(alpha, options);
    cluster.start(bravo);
    // The loop installs its handler shortly after listening; raising before that would
    // end the whole test process, so wait until the disposition has changed.
    ASSERT_TRUE(eventually(
        [] {
            struct sigaction current {};
            return ::sigaction(SIGTERM, nullptr, &current) == 0 && current.sa_handler != SIG_DFL;
        },
        10s));
    // Asio's handler reads what the loop's thread set up under Asio's process-wide
    // signal lock. Seeing the new disposition orders that for the kernel but not for
    // ThreadSanitizer; a signal set of the test's own takes the same lock, so the raise
    // below is ordered after the setup for it too.
    {
        asio::io_context elsewhere;
        asio::signal_set same_lock(elsewhere);
    }
    ASSERT_EQ(::raise(SIGTERM), 0);
    EXPECT_TRUE(eventually([&] { return alpha.finished.load(); }, 5s));
    EXPECT_FALSE(bravo.finished);
    node::stop_node(bravo.control);
    EXPECT_TRUE(eventually([&] { return bravo.finished.load(); }, 5s));
}

}  // namespace
}  // namespace desktop::testing
