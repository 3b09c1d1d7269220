// Pairing codes and the joining commands' texts, against real nodes on loopback.
#include <gtest/gtest.h>

#include "node/dial.hpp"
#include "node/engine_test_support.hpp"

namespace desktop::testing {
namespace {

using base::event::Paired;
using base::event::PairFailed;

std::string at(const TestNode& n) { return "127.0.0.1:" + std::to_string(n.port); }

// Matches only a PairFailed that the host reports under the device id "(incoming)" with exactly
// this reason, so a failure for some other reason does not satisfy the wait.
EventLog::Pred failed_with(const std::string& reason) {
    return is<PairFailed>([reason](auto& f) { return f.device_id == "(incoming)" && f.reason == reason; });
}

// Each case states whether a sorts below b. "Zed" is lower than "abc" because 'Z' (0x5A) is below
// 'a' (0x61). Equal ids are not lower, and the empty id is lower than any other. "\xc3\xa9" is not
// lower than "z" because its first byte, 0xC3, is above 'z' (0x7A), so bytes compare as unsigned.
TEST(IdOrderTest, ComparesBytesAndPutsAPrefixFirst) {
    struct Case {
        const char* a;
        const char* b;
        bool lower;
    };
    const Case cases[] = {
        {"alpha", "beta", true}, {"beta", "alpha", false}, {"ab", "abc", true},   {"abc", "ab", false},
        {"Zed", "abc", true},    {"same", "same", false},  {"", "a", true},       {"\xc3\xa9", "z", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
        EXPECT_EQ(node::id_sorts_lower(c.a, c.b), c.lower);
    }
}

// Hosting twice replaces the first code. The stored code gets three attempts, and it expires 60 s
// after it was made.
TEST(PairingTest, OnlyTheLatestCodeIsAcceptedAndItLastsSixtySeconds) {
    TestNode alpha("alpha", 1), bravo("bravo", 2);
    Cluster cluster;
    cluster.start(alpha);
    cluster.start(bravo);
    const auto before = std::chrono::steady_clock::now();
    std::string first = node::host_pairing(alpha.control);
    std::string second = node::host_pairing(alpha.control);
    for (const auto& code : {first, second}) {
        ASSERT_EQ(code.size(), 6u);
        EXPECT_TRUE(std::all_of(code.begin(), code.end(), [](char ch) { return ch >= '0' && ch <= '9'; }));
    }
    {
        auto p = alpha.control.pairing->lock();
        ASSERT_TRUE(p->has_value());
        EXPECT_EQ((*p)->code, second);
        EXPECT_EQ((*p)->attempts_left, 3u);
        // The expiry is bounded on both sides: no earlier than 60 s after the time taken before
        // hosting, and no later than 60 s after now.
        EXPECT_GE((*p)->expires_at, before + std::chrono::seconds(60));
        EXPECT_LE((*p)->expires_at, std::chrono::steady_clock::now() + std::chrono::seconds(60));
    }
    // Two random six-digit codes can be equal. The stale first code is tried only when it differs,
    // since an equal one would pair.
    if (first != second) {
        EXPECT_FALSE(cluster.run(node::add_peer_manual(bravo.control, at(alpha), first)));
    }
    auto added = cluster.run(node::add_peer_manual(bravo.control, at(alpha), second));
    ASSERT_TRUE(added) << added.error().message();
    // The joiner can finish its exchange before the host has read the last hello
    // and used the code up; the host's own report comes after that.
    ASSERT_TRUE(alpha.events->wait_for(paired_with("bravo")));

    // A successful pairing used the code up.
    auto again = cluster.run(node::add_peer_manual(bravo.control, at(alpha), second));
    // A third try with the same code fails on the joiner's side. The host then reports that it has
    // no code left, because the second join used it up.
    ASSERT_FALSE(again);
    EXPECT_TRUE(alpha.events->wait_for(failed_with("no active pairing code")));
}

TEST(PairingTest, AnExpiredOrCancelledCodeActsAsNone) {
    TestNode alpha("alpha", 1), bravo("bravo", 2);
    Cluster cluster;
    cluster.start(alpha);
    cluster.start(bravo);

    // Cancelling when no code is hosted must be harmless, because the test goes straight on to
    // host a new code.
    node::cancel_pairing(alpha.control);  // nothing to cancel
    const std::string code = node::host_pairing(alpha.control);
    // Moves the expiry one second into the past through the shared state. The code still exists
    // but is stale, and the test does not have to wait 60 s.
    alpha.control.pairing->lock()->value().expires_at = std::chrono::steady_clock::now() - std::chrono::seconds(1);
    auto late = cluster.run(node::add_peer_manual(bravo.control, at(alpha), code));
    ASSERT_FALSE(late);
    // The joiner gets one message whether the code was wrong or the host never answered, so an
    // expired code reads the same as a wrong one.
    EXPECT_EQ(late.error().message(), "wrong code, or the device didn't respond");
    ASSERT_TRUE(alpha.events->wait_for(failed_with("no active pairing code")));
    // The connection that found the code expired also cleared it from the host's state.
    EXPECT_FALSE(alpha.control.pairing->lock()->has_value());  // removed by that connection

    const std::string fresh = node::host_pairing(alpha.control);
    node::cancel_pairing(alpha.control);
    EXPECT_FALSE(cluster.run(node::add_peer_manual(bravo.control, at(alpha), fresh)));
    // The expired-code case already logged one matching failure, so a cancelled code must raise a
    // second.
    EXPECT_TRUE(alpha.events->wait_count(failed_with("no active pairing code"), 2));
    EXPECT_FALSE(alpha.trusts("bravo"));
}

TEST(PairingTest, JoiningFailuresSayWhatWentWrong) {
    TestNode bravo("bravo", 2);
    Cluster cluster;
    cluster.start(bravo);
    // Holds a port number that nothing listens on, so every connect to it is refused for the whole
    // test.
    const ClosedPort reserved;
    const std::uint16_t closed = reserved.port();
    // The expected texts are built from io_error_text, so they follow its format; the last check
    // pins that format.
    const std::string refused = node::io_error_text(std::error_code(ECONNREFUSED, std::system_category()));
    // Only "ghost-host" gets an address, pointing at the closed port. Joining it by id reaches a
    // dial that is refused, while "ghost" is not found at all.
    bravo.control.addresses->lock()->insert_or_assign("ghost-host", loopback(closed));

    struct Case {
        const char* name;
        std::function<asio::awaitable<std::string>()> run;
        std::string want;
    };
    // Wraps each command in a coroutine that yields "ok" or the error message, so every case
    // compares plain strings. The host and id are copied in because the coroutine runs after this
    // call returns.
    auto add = [&](std::string host) -> std::function<asio::awaitable<std::string>()> {
        return [&, host]() -> asio::awaitable<std::string> {
            auto r = co_await node::add_peer_manual(bravo.control, host, "123456");
            co_return r ? "ok" : r.error().message();
        };
    };
    auto join = [&](std::string id) -> std::function<asio::awaitable<std::string>()> {
        return [&, id]() -> asio::awaitable<std::string> {
            auto r = co_await node::join_pairing(bravo.control, id, "123456");
            co_return r ? "ok" : r.error().message();
        };
    };
    const Case cases[] = {
        {"blank host", add(" \t "), "enter the other device's IP address"},
        {"refused address", add("127.0.0.1:" + std::to_string(closed)),
         "can't reach 127.0.0.1:" + std::to_string(closed) + ": " + refused},
        {"unknown device", join("ghost"), "device 'ghost' not found on the network"},
        {"refused device", join("ghost-host"), refused},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(cluster.run(c.run()), c.want);
    }
    // On Linux, errno 111 is ECONNREFUSED. The text pairs the system's message with that number.
    EXPECT_EQ(refused, "Connection refused (os error 111)");
}

TEST(PairingTest, AnAddressWithoutAPortUsesTheOwnListeningPort) {
    TestNode alpha("alpha", 1), bravo("bravo", 2);
    Cluster cluster;
    cluster.start(alpha);
    cluster.start(bravo);
    // Points the port setting at alpha's port while this scope lasts, so a portless address
    // resolves to alpha's listener.
    ScopedEnv port("TALLOWMERE_PORT", std::to_string(alpha.port));
    auto added = cluster.run(node::add_peer_manual(bravo.control, "127.0.0.1", node::host_pairing(alpha.control)));
    ASSERT_TRUE(added) << added.error().message();
    // Bravo stores alpha's address under alpha's id, with the port filled in.
    EXPECT_EQ(bravo.control.addresses->lock()->at("alpha"), loopback(alpha.port));
}

TEST(PairingTest, ATrustFileThatCannotBeWrittenFailsTheJoinerButKeepsTheKeyInMemory) {
    TestNode alpha("alpha", 1), bravo("bravo", 2);
    Cluster cluster;
    cluster.start(alpha);
    cluster.start(bravo);
    // Points bravo's trust file into a folder that does not exist, so saving the new key fails
    // with an OS error.
    bravo.control.trust->lock()->path = *bravo.dir / "missing-folder" / "trusted";
    auto added = cluster.run(node::add_peer_manual(bravo.control, at(alpha), node::host_pairing(alpha.control)));
    ASSERT_FALSE(added);
    EXPECT_NE(added.error().message().find("(os error "), std::string::npos) << added.error().message();
    // Bravo keeps the key in memory even though saving failed, and emits no Paired event. Alpha's
    // save is unaffected.
    EXPECT_TRUE(bravo.trusts("alpha"));
    EXPECT_EQ(bravo.events->count(is<Paired>()), 0u);
    // The host recorded its side as usual.
    EXPECT_TRUE(alpha.events->wait_for(is<Paired>()));
}

TEST(PairingTest, ADeviceTheTrustStoreCannotHoldIsRefusedWithAnErrorOnBothWays) {
    // The reason the trust store gives for ids it cannot hold; it is shared by the first three
    // cases.
    const std::string refused_id = "the id is empty, has white space at an end or holds a control character";
    struct Case {
        const char* name;
        std::string host_id;
        std::string reason;
    };
    const Case cases[] = {
        {"trailing space", "victim ", refused_id},
        {"leading no-break space", "\u00a0victim", refused_id},
        {"line feed", "vic\ntim", refused_id},
        {"too long", std::string(256, 'h'), "the id is longer than 255 bytes"},
    };
    TestNode alpha("alpha", 1);
    // Declared before the cluster, so the hosts are destroyed after it, because locals are
    // destroyed in reverse order.
    std::vector<std::unique_ptr<TestNode>> hosts;  // outlive the cluster, which ends them
    Cluster cluster;
    cluster.start(alpha);
    // Each host gets its own seed, so no two hosts share a key.
    std::uint8_t seed = 10;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto& host = *hosts.emplace_back(std::make_unique<TestNode>(c.host_id, seed++));
        cluster.start(host);
        // Joining: the command fails with the reason and the device stays unknown.
        auto added = cluster.run(node::add_peer_manual(alpha.control, at(host), node::host_pairing(host.control)));
        ASSERT_FALSE(added);
        // The message names the device through trust::shown_id, so control characters in the raw
        // id are not printed as they are.
        EXPECT_EQ(added.error().message(), "refused to trust paired device '" + trust::shown_id(c.host_id) + "': " + c.reason);
        EXPECT_FALSE(alpha.trusts(c.host_id));
        EXPECT_TRUE(alpha.events->wait_for(is<base::event::Error>([&](auto& e) { return e.message == added.error().message(); })));
        // Hosting: the joiner's id is refused the same way, and no `paired` is reported for it.
        // The joining half above raised the same text, so this waits for one more.
        const auto refusal = is<base::event::Error>([&](auto& e) {
            return e.message == "refused to trust paired device '" + trust::shown_id(c.host_id) + "': " + c.reason;
        });
        // Alpha's event log accumulates across cases and both directions, so these counts are
        // taken before this direction runs and only the rise is checked.
        const std::size_t paired_before = alpha.events->count(is<Paired>());
        const std::size_t refusals_before = alpha.events->count(refusal);
        auto back = cluster.run(node::add_peer_manual(host.control, at(alpha), node::host_pairing(alpha.control)));
        // The host's own join succeeds. Only alpha, which hosted, refuses to store the host's id.
        ASSERT_TRUE(back) << back.error().message();
        EXPECT_TRUE(alpha.events->wait_count(refusal, refusals_before + 1));
        EXPECT_FALSE(alpha.trusts(c.host_id));
        EXPECT_EQ(alpha.events->count(is<Paired>()), paired_before);
        // Stops each host before the next case starts.
        cluster.stop(host);
    }
    // After every case, the trust file on disk still holds no keys.
    EXPECT_TRUE(trust::load_trust_store(*alpha.dir / trust::TRUSTED_FILE).value().keys.empty());
}

TEST(PairingTest, AFullTrustStoreRefusesANewDeviceButNotANewKeyForAKnownOne) {
    TestNode alpha("alpha", 1), bravo("bravo", 2);
    {
        auto store = alpha.control.trust->lock();
        // The loop runs while i + 1 < MAX, which adds MAX − 1 filler devices; bravo fills the last
        // place, so the store is full before any node starts.
        for (std::size_t i = 0; i + 1 < trust::MAX_TRUSTED_DEVICES; ++i) store->keys["d" + std::to_string(i)] = secret_for(3);
        store->keys["bravo"] = secret_for(4);  // an old key: re-pairing replaces it
    }
    TestNode charlie("charlie", 5);
    Cluster cluster;
    cluster.start(alpha);
    cluster.start(bravo);
    cluster.start(charlie);
    // Re-pairing bravo replaces its key even though the store is full, because the count of
    // devices does not grow.
    auto updated = cluster.run(node::add_peer_manual(alpha.control, at(bravo), node::host_pairing(bravo.control)));
    ASSERT_TRUE(updated) << updated.error().message();
    EXPECT_EQ(alpha.control.trust->lock()->keys.at("bravo"), bravo.public_key());
    auto refused = cluster.run(node::add_peer_manual(alpha.control, at(charlie), node::host_pairing(charlie.control)));
    ASSERT_FALSE(refused);
    // Charlie would be device number 1025, so it is refused, and the store size stays at the
    // maximum.
    EXPECT_EQ(refused.error().message(), "refused to trust paired device 'charlie': the trust store already holds 1024 devices");
    EXPECT_EQ(alpha.control.trust->lock()->keys.size(), trust::MAX_TRUSTED_DEVICES);
}

}  // namespace
}  // namespace desktop::testing
