/*
 * Checks the discovery rules as plain functions first: label and host name, address filtering and
 * choice, TXT id lookup and splitting, TXT key checks, and the browse channel's merging and bound.
 * Then it runs whole `Discovery::start` sessions against a `MemoryNetwork`, where several nodes
 * register, publish and browse one another inside one process. Queue items are drawn on a private
 * io_context with a time limit, so an item that never comes fails the test instead of hanging it.
 * One test points the system responder at a bus path that does not exist, to check the start error
 * text without using the network.
 */
#include "discovery/discovery.hpp"

#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include "discovery/memory_responder.hpp"

namespace core::discovery {
namespace {

using asio::ip::make_address;
using asio::ip::make_address_v4;

// Every character that is not an ASCII letter or digit gives one hyphen. In "Bob's Mac (2)" these
// are the apostrophe, two spaces and two parentheses, which gives "Bob-s-Mac--2-". A multi-byte
// UTF-8 sequence also gives just one hyphen.
TEST(ServiceLabel, ReplacesEachNonAlphanumericCharacterWithOneHyphen) {
    struct Case {
        std::string id, label;
    } cases[] = {
        {"Bob's Mac (2)", "Bob-s-Mac--2-"},
        {"Zo\xc3\xab", "Zo-"},                 // Zoë: one hyphen for the one character
        {"\xe6\x97\xa5\xe6\x9c\xac", "--"},     // two CJK characters
        {"a\xf0\x9f\x98\x80z", "a-z"},          // a four-byte character
        {"abcXYZ019", "abcXYZ019"},             // case and digits are kept
        {"a.b_c d\t", "a-b-c-d-"},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        auto label = service_label(c.id);
        EXPECT_EQ(label, c.label);
        // Letters and digits are kept byte for byte, and one hyphen replaces a sequence of one or
        // more bytes, so the label can never be longer than the id. For example, the six bytes of
        // "a\xf0\x9f\x98\x80z" become the three bytes "a-z".
        EXPECT_LE(label.size(), c.id.size());
    }
}

TEST(ServiceLabel, HostNameIsTheLabelUnderLocal) {
    EXPECT_EQ(host_name(service_label("Bob's Mac (2)")), "Bob-s-Mac--2-.local.");
    // host_name does no checking of its own, so an empty id gives ".local.". The refusal happens
    // later, at registration; see EmptyIdIsRefusedAtRegistration.
    EXPECT_EQ(host_name(service_label("")), ".local.");
}

TEST(AdvertisedAddrs, KeepsOnlyRoutableIpv4InSystemOrder) {
    struct Case {
        const char* name;
        std::vector<std::string> interfaces;
        std::vector<std::string> expected;
    } cases[] = {
        {"mixed", {"127.0.0.1", "10.0.0.7", "fe80::1", "169.254.3.4", "2001:db8::5", "192.168.1.20"},
         {"10.0.0.7", "192.168.1.20"}},
        {"only loopback and link-local", {"127.0.0.1", "127.1.2.3", "169.254.0.1", "169.254.255.254", "::1"}, {}},
        {"edges of the excluded ranges", {"126.255.255.255", "128.0.0.0", "169.253.255.255", "169.255.0.0"},
         {"126.255.255.255", "128.0.0.0", "169.253.255.255", "169.255.0.0"}},
        {"none", {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<asio::ip::address> in;
        // make_address parses both address families, so the IPv6 entries reach filter_advertised
        // and must be dropped there.
        for (const auto& s : c.interfaces) in.push_back(make_address(s));
        std::vector<std::string> out;
        for (const auto& a : filter_advertised(in)) out.push_back(a.to_string());
        EXPECT_EQ(out, c.expected);
    }
}

// This reads the real host's interfaces, so it can only check the exclusions. An empty list also
// passes.
TEST(AdvertisedAddrs, HostListHasNoLoopbackOrLinkLocal) {
    for (const auto& a : advertised_addrs()) {
        EXPECT_NE(a.to_bytes()[0], 127) << a;
        EXPECT_FALSE(a.to_bytes()[0] == 169 && a.to_bytes()[1] == 254) << a;
    }
}

TEST(PreferredAddress, PrefersIpv4ThenRoutableIpv6ThenLinkLocalWithScopeZero) {
    // The scope id 7 is set through the byte constructor; the scope-zero check below needs a
    // non-zero scope to strip.
    auto scoped = asio::ip::address_v6(make_address("fe80::1").to_v6().to_bytes(), 7);
    auto global_scoped = asio::ip::address_v6(make_address("2001:db8::9").to_v6().to_bytes(), 3);
    // In the "fe80::/10 reaches febf::" case, febf::1 is still inside fe80::/10 but fec0::1 is
    // not, so fec0::1 is chosen as the routable address.
    struct Case {
        const char* name;
        std::vector<asio::ip::address> in;
        std::optional<std::string> expected;
    } cases[] = {
        {"ipv4 after ipv6", {make_address("2001:db8::1"), make_address("10.77.0.1")}, "10.77.0.1"},
        {"first ipv4 of several", {make_address("fe80::2"), make_address("10.0.0.2"), make_address("10.0.0.1")},
         "10.0.0.2"},
        {"routable ipv6 over link-local", {make_address("fe80::1"), make_address("2001:db8::1")}, "2001:db8::1"},
        {"link-local only, scope dropped", {asio::ip::address(scoped)}, "fe80::1"},
        {"routable ipv6, scope dropped", {asio::ip::address(global_scoped)}, "2001:db8::9"},
        {"fe80::/10 reaches febf::", {make_address("febf::1"), make_address("fec0::1")}, "fec0::1"},
        {"empty", {}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = preferred_address(c.in);
        // ASSERT stops this case before `*c.expected` or `got->` would be read from an empty
        // optional.
        ASSERT_EQ(got.has_value(), c.expected.has_value());
        if (!got) continue;
        EXPECT_EQ(got->to_string(), *c.expected);
        if (got->is_v6()) {
            // The scope-zero rule applies to every IPv6 result, the routable ones as well as
            // link-local.
            EXPECT_EQ(got->to_v6().scope_id(), 0u);
        }
    }
}

ResolvedInstance instance_with(std::vector<TxtEntry> txt) {
    ResolvedInstance r;
    r.full_name = "Some-Label._tallowmere._tcp.local.";
    r.addresses = {make_address("10.77.0.3")};
    r.port = 47653;
    r.txt = std::move(txt);
    return r;
}

// The key is matched ignoring case and only the first match counts. A missing value, an empty
// value and a value that is not valid UTF-8 all give the empty id. The full name is used only when
// no key equals "id"; "idx" and "i" do not match.
TEST(InstanceDeviceId, TakesTheFirstIdEntryInAnyCaseElseTheFullName) {
    struct Case {
        const char* name;
        std::vector<TxtEntry> txt;
        std::string expected;
    } cases[] = {
        {"lower-case key", {{"id", "alpha"}}, "alpha"},
        {"upper-case key", {{"ID", "upper-peer"}}, "upper-peer"},
        {"mixed-case key", {{"iD", "mixed"}}, "mixed"},
        {"first match counts", {{"ver", "1"}, {"Id", "first"}, {"id", "second"}}, "first"},
        {"value kept unchanged", {{"id", "Bob's Mac (2) Zo\xc3\xab"}}, "Bob's Mac (2) Zo\xc3\xab"},
        {"value with '='", {{"id", "a=b"}}, "a=b"},
        {"key without value", {{"id", std::nullopt}}, ""},
        {"empty value", {{"id", ""}}, ""},
        {"value not UTF-8", {{"id", "ab\xff"}}, ""},
        {"no id entry", {{"ver", "1"}, {"idx", "no"}, {"i", "no"}}, "Some-Label._tallowmere._tcp.local."},
        {"no TXT at all", {}, "Some-Label._tallowmere._tcp.local."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(instance_device_id(instance_with(c.txt)), c.expected);
    }
}

// The split is at the first '=' only. No '=' gives a key with nullopt, which differs from "id="
// (an empty value). The raw case uses the length-5 constructor because its embedded NUL would cut
// a C string short.
TEST(TxtEntry, SplitsAtTheFirstEqualsSign) {
    struct Case {
        std::string raw;
        TxtEntry expected;
    } cases[] = {
        {"id=alpha", {"id", "alpha"}},
        {"id=a=b", {"id", "a=b"}},
        {"id=", {"id", ""}},
        {"id", {"id", std::nullopt}},
        {"=x", {"", "x"}},
        {std::string("id=\0\xff", 5), {"id", std::string("\0\xff", 2)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.raw));
        EXPECT_EQ(parse_txt_entry(c.raw), c.expected);
    }
}

// Only the key is checked. A value holding '=' and non-ASCII bytes is accepted, while a key with
// '=' or a non-ASCII byte makes describe_service return no value.
TEST(DescribeService, RefusesTxtKeysThatAreNotAsciiOrHoldEquals) {
    auto ok = describe_service("_t._tcp.local.", "n", "n.local.", {}, 1, {{"id", "x\xc3\xab="}});
    EXPECT_TRUE(ok.has_value());
    for (std::string bad : {"a=b", "k\xc3\xab"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(describe_service("_t._tcp.local.", "n", "n.local.", {}, 1, {{bad, "v"}}).has_value());
    }
}

// A push whose full_name is already queued replaces that entry where it stands. So a2 comes out
// first, ahead of b, and it carries a2's addresses.
TEST(BrowseChannel, NewerResolveOfAQueuedInstanceReplacesItInPlace) {
    BrowseChannel channel;
    auto a1 = instance_with({{"id", "a"}});
    a1.full_name = "a._tallowmere._tcp.local.";
    auto b = instance_with({{"id", "b"}});
    b.full_name = "b._tallowmere._tcp.local.";
    auto a2 = a1;
    a2.addresses = {make_address("10.77.0.9")};
    channel.push(a1);
    channel.push(b);
    channel.push(a2);
    auto first = channel.next();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->full_name, a1.full_name);
    // The full name of a1 paired with the addresses of a2 shows that the entry was replaced, not
    // appended.
    EXPECT_EQ(first->addresses, a2.addresses);
    auto second = channel.next();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->full_name, b.full_name);
    channel.close();
    EXPECT_FALSE(channel.next());
    // Once the channel is closed, pushes are ignored and next() keeps returning nothing.
    channel.push(b);
    EXPECT_FALSE(channel.next());
}

// After MAX_QUEUED + 5 distinct names the oldest five (n0 to n4) have been dropped, so the first
// one out is n5.
TEST(BrowseChannel, HoldsABoundedNumberOfInstances) {
    BrowseChannel channel;
    for (std::size_t i = 0; i < BrowseChannel::MAX_QUEUED + 5; ++i) {
        auto r = instance_with({});
        r.full_name = "n" + std::to_string(i) + "._tallowmere._tcp.local.";
        channel.push(r);
    }
    auto oldest_kept = channel.next();
    ASSERT_TRUE(oldest_kept);
    EXPECT_EQ(oldest_kept->full_name, "n5._tallowmere._tcp.local.");
}

// Waits for the next item with a bound, on a private context.
std::optional<DiscoveredPeer> next_within(DiscoveryQueue& queue, std::chrono::milliseconds limit) {
    // Each call gets its own context, and run_for limits how long the coroutine may run. A future
    // that is not ready afterwards is reported as a failure.
    asio::io_context io;
    auto fut = asio::co_spawn(io, queue.next(), asio::use_future);
    io.run_for(limit);
    // A zero timeout only polls the state of the future; the waiting already happened in run_for.
    if (fut.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        ADD_FAILURE() << "no discovery item within " << limit.count() << " ms";
        return std::nullopt;
    }
    // get() also rethrows any exception that ended the coroutine.
    return fut.get();
}

class MemoryDiscovery : public ::testing::Test {
protected:
    // Each test gets a fresh network. create() returns a shared_ptr, which starter() needs for
    // shared_from_this.
    std::shared_ptr<MemoryNetwork> net = MemoryNetwork::create();
    // The node's register_service replaces the described addresses with this one, so peers see
    // exactly this IPv4 address.
    ResponderStarter at(const char* address) { return net->starter({make_address_v4(address)}); }
};

TEST_F(MemoryDiscovery, TwoDevicesFindEachOtherButNeverThemselves) {
    auto a = Discovery::start("alpha", 47001, at("10.77.0.1"));
    ASSERT_TRUE(a.has_value()) << a.error().message();
    auto b = Discovery::start("beta", 47002, at("10.77.0.2"));
    ASSERT_TRUE(b.has_value()) << b.error().message();

    // beta starts after alpha, so alpha's registration reaches beta as a replay in browse().
    // beta's registration reaches alpha's channel, which is already open, as a push.
    auto seen_by_b = next_within(b->second, std::chrono::seconds(5));
    ASSERT_TRUE(seen_by_b);
    EXPECT_EQ(*seen_by_b, (DiscoveredPeer{"alpha", {make_address("10.77.0.1"), 47001}}));
    auto seen_by_a = next_within(a->second, std::chrono::seconds(5));
    ASSERT_TRUE(seen_by_a);
    EXPECT_EQ(*seen_by_a, (DiscoveredPeer{"beta", {make_address("10.77.0.2"), 47002}}));

    // Each browser also saw its own announcement; neither reached a queue.
    EXPECT_FALSE(a->second.try_next());
    // try_next does not wait. This only checks that the own announcements have not put anything in
    // the queue by now.
    EXPECT_FALSE(b->second.try_next());
}

// The instance name and host name come from the label rule, while the TXT entry carries the id
// exactly as given.
TEST_F(MemoryDiscovery, AnnouncesTheLabelHostPortAndTheUnchangedIdAsOnlyTxtEntry) {
    auto d = Discovery::start("Bob's Mac (2)", 47653, at("10.77.0.1"));
    ASSERT_TRUE(d.has_value()) << d.error().message();
    auto regs = net->registered();
    ASSERT_EQ(regs.size(), 1u);
    EXPECT_EQ(regs[0].service_type, "_tallowmere._tcp.local.");
    EXPECT_EQ(regs[0].instance_name, "Bob-s-Mac--2-");
    EXPECT_EQ(regs[0].host_name, "Bob-s-Mac--2-.local.");
    EXPECT_EQ(regs[0].port, 47653);
    EXPECT_EQ(regs[0].txt, (std::vector<std::pair<std::string, std::string>>{{"id", "Bob's Mac (2)"}}));
}

// Of the six instances published, only three reach the queue, in publication order. "ghost" has no
// address, "me-too" carries the own id and "other" is of a different service type. "v6-only" has
// no TXT, so its id is its full name, and its address is the routable IPv6 one rather than
// fe80::5.
TEST_F(MemoryDiscovery, ReportsPeersByTxtRulesAndSkipsThoseWithoutAddress) {
    auto d = Discovery::start("me", 47653, at("10.77.0.1"));
    ASSERT_TRUE(d.has_value());
    auto named = [](const char* label, std::vector<TxtEntry> txt) {
        auto r = instance_with(std::move(txt));
        r.full_name = std::string(label) + "._tallowmere._tcp.local.";
        return r;
    };
    auto no_address = named("ghost", {{"id", "ghost"}});
    no_address.addresses.clear();
    net->publish("_tallowmere._tcp.local.", no_address);
    net->publish("_tallowmere._tcp.local.", named("upper", {{"ID", "upper-peer"}}));
    auto v6 = named("v6-only", {});
    v6.addresses = {make_address("fe80::5"), make_address("2001:db8::5")};
    net->publish("_tallowmere._tcp.local.", v6);
    // Another device that happens to carry our id is not reported either.
    net->publish("_tallowmere._tcp.local.", named("me-too", {{"id", "me"}}));
    net->publish("_other._tcp.local.", named("other", {{"id", "other-service"}}));
    net->publish("_tallowmere._tcp.local.", named("last", {{"id", "last"}}));

    std::vector<DiscoveredPeer> got;
    for (int i = 0; i < 3; ++i) {
        auto p = next_within(d->second, std::chrono::seconds(5));
        ASSERT_TRUE(p);
        got.push_back(*p);
    }
    EXPECT_EQ(got, (std::vector<DiscoveredPeer>{
                       {"upper-peer", {make_address("10.77.0.3"), 47653}},
                       {"v6-only._tallowmere._tcp.local.", {make_address("2001:db8::5"), 47653}},
                       {"last", {make_address("10.77.0.3"), 47653}},
                   }));
    // The browse channel is first in, first out and has one consumer, so the skipped instances
    // were handled before "last" came out. An empty queue here means they were dropped, not merely
    // late.
    EXPECT_FALSE(d->second.try_next());
}

// The responder's text comes back unchanged, without any lead-in, and the kind is Start.
TEST_F(MemoryDiscovery, StartFailsWithTheResponderText) {
    net->set_start_failure("Daemon not running");
    auto d = Discovery::start("alpha", 47653, net->starter());
    ASSERT_FALSE(d.has_value());
    EXPECT_EQ(d.error().kind(), DiscoveryErrorKind::Start);
    EXPECT_EQ(d.error().message(), "Daemon not running");
}

// The system's responder with no system bus to reach (the same answer Avahi gives
// when the bus is up and the daemon is not): the text says what to do and what
// still works. Nothing goes on the network.
TEST(AvahiDiscovery, StartWithoutTheDaemonSaysWhatToDoAndWhatStillWorks) {
    // The variable is saved and restored before any ASSERT, so a failing check cannot leave the
    // changed bus address in place for later tests.
    const char* old = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    std::string saved = old ? old : "";
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/morrowfeld-test-system-bus", 1);
    // Without a starter this goes through the system responder, which here cannot reach the bus at
    // the path set above.
    auto d = Discovery::start("alpha", 47653);
    if (old) ::setenv("DBUS_SYSTEM_BUS_ADDRESS", saved.c_str(), 1);
    else ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    ASSERT_FALSE(d.has_value());
    EXPECT_EQ(d.error().kind(), DiscoveryErrorKind::Start);
    EXPECT_EQ(d.error().message(), "avahi-daemon is not running; devices can still be added by IP");
}

// An empty id gives an empty label, and refused_name rejects an empty instance name. The failure
// therefore comes from registration, and nothing is recorded.
TEST_F(MemoryDiscovery, EmptyIdIsRefusedAtRegistration) {
    auto d = Discovery::start("", 47653, at("10.77.0.1"));
    ASSERT_FALSE(d.has_value());
    EXPECT_EQ(d.error().kind(), DiscoveryErrorKind::Register);
    EXPECT_FALSE(d.error().message().empty());
    EXPECT_TRUE(net->registered().empty());
}

// Dropping the handle destroys the node, which removes its registration and closes its browse
// channel. The listener thread then ends, its sender closes the queue, and next() yields nullopt.
TEST_F(MemoryDiscovery, DroppingTheHandleWithdrawsAndClosesTheQueue) {
    auto d = Discovery::start("alpha", 47653, at("10.77.0.1"));
    ASSERT_TRUE(d.has_value());
    net->publish("_tallowmere._tcp.local.", instance_with({{"id", "beta"}}));
    // The queue is moved out so that it outlives the handle, which is destroyed in the block
    // below.
    auto queue = std::move(d->second);
    ASSERT_TRUE(next_within(queue, std::chrono::seconds(5)));
    { Discovery gone = std::move(d->first); }
    EXPECT_TRUE(net->registered().empty());

    asio::io_context io;
    auto fut = asio::co_spawn(io, queue.next(), asio::use_future);
    io.run_for(std::chrono::seconds(5));
    ASSERT_EQ(fut.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    // A ready future holding nullopt shows that the queue was closed; a timeout would have failed
    // the ASSERT above instead.
    EXPECT_FALSE(fut.get().has_value());
}

}  // namespace
}  // namespace core::discovery
