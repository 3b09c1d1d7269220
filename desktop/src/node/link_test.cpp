/*
 * Unit tests for the node's link policy and its netlink parsing. They cover the redial delay
 * schedule and the rule that picks between a live session and a new duplicate connection. They
 * check LinkState's silence clock and peer features, and how errno values split into network
 * failures and peer closes. They check the TCP keepalive options set from a deadline and run
 * parse_netlink over hand-built datagrams. The two put_* helpers append kernel-format messages to
 * one byte vector, so several messages can share a datagram, and each is padded to NLMSG_ALIGN.
 */
#include "node/link.hpp"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "node/netlink.hpp"

namespace desktop::node {
namespace {

using namespace std::chrono_literals;
using ms = std::chrono::milliseconds;

TEST(RedialSchedule, FirstTryWithinASecondThenAtMostTheFastPeriodThenSlower) {
    const LinkSettings s;  // the defaults the program runs with
    const struct {
        unsigned attempt;
        LinkClock::duration since;
        LinkClock::duration expected;
    } cases[] = {
        {0, 0s, 300ms},       {1, 1s, 600ms},      {2, 2s, 1200ms},    {3, 4s, 2400ms},
        {4, 6s, 3000ms},      {9, 40s, 3000ms},    {40, 299s, 3000ms}, {41, 300s, 30000ms},
        {100, 3600s, 30000ms}, {0, 3600s, 300ms},
    };
    // The cases trace a delay that starts at 300ms and doubles per attempt (600, 1200, 2400). It
    // stops at 3000ms while `since` is under 300s and is 30000ms from 300s on. Attempt 0 after an
    // hour still gets 300ms.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.attempt);
        EXPECT_EQ(redial_delay(s, c.attempt, c.since), c.expected);
    }
    // Never above the fast period in the first minutes, however many attempts.
    for (unsigned a = 0; a < 200; ++a) EXPECT_LE(redial_delay(s, a, 10s), s.redial_fast);
}

TEST(DuplicateRule, ASilentLiveSessionGivesWayOtherwiseTheLowerIdsDialWins) {
    const struct {
        bool live_preferred, live_silent, new_preferred, new_wins;
    } cases[] = {
        {false, false, false, false}, {false, false, true, true}, {true, false, false, false},
        {true, false, true, false},   {false, true, false, true}, {false, true, true, true},
        {true, true, false, true},    {true, true, true, true},
    };
    // Per the table, a new connection wins whenever the live session is silent; otherwise it wins
    // only when new_preferred is set and live_preferred is not.
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.live_preferred << c.live_silent << c.new_preferred);
        EXPECT_EQ(new_connection_wins(c.live_preferred, c.live_silent, c.new_preferred), c.new_wins);
    }
}

TEST(LinkState, SilenceCountsOnlyWhileTheReaderWaitsOnThePeer) {
    // A fixed point on the clock makes every time below an exact offset from t0, independent of
    // now().
    const auto t0 = LinkClock::time_point(100s);
    LinkState link({}, {}, t0);
    // Never waiting yet: a reader held back by this side is not waiting on the peer.
    EXPECT_FALSE(link.silent_for(t0 + 60s, 1s));
    link.reading(t0 + 1s);
    EXPECT_FALSE(link.silent_for(t0 + 1500ms, 1s));
    // Exactly the threshold counts: waiting since t0+1s, silence shows at t0+2s but not at
    // t0+1500ms.
    EXPECT_TRUE(link.silent_for(t0 + 2s, 1s));
    link.heard(t0 + 3s);
    EXPECT_EQ(link.last_heard(), t0 + 3s);
    // Hearing a frame stops the wait, so no silence accrues until reading is called again, even
    // 27s later.
    EXPECT_FALSE(link.silent_for(t0 + 30s, 1s));
    // Waiting again after a frame: counted from the later of the two.
    link.reading(t0 + 3s);
    EXPECT_FALSE(link.silent_for(t0 + 3900ms, 1s));
    EXPECT_TRUE(link.silent_for(t0 + 4s, 1s));
}

TEST(LinkState, FeaturesAreUnknownUntilAnnouncedAndCarryThePort) {
    LinkState link({}, {}, LinkClock::now());
    // Before any announcement peer_features() tests false and no feature is reported.
    EXPECT_FALSE(link.peer_features());
    EXPECT_FALSE(link.peer_has(core::message::feature::LIVENESS));
    link.set_peer_features({core::message::feature::LIVENESS, 4242});
    EXPECT_EQ(link.peer_features(), core::message::feature::LIVENESS);
    EXPECT_TRUE(link.peer_has(core::message::feature::LIVENESS));
    // peer_has asks for every bit of its argument, so a mask holding one feature the peer lacks
    // fails.
    EXPECT_FALSE(link.peer_has(core::message::feature::LIVENESS | core::message::feature::CLIP_AGE));
    EXPECT_EQ(link.peer_port(), 4242);
}

TEST(LinkState, NetworkFailuresAreTellFromAPeerThatClosed) {
    // The first list holds errors where the path to the peer failed. The second holds zero,
    // resets, closes and local errors, none of which may count as network failures.
    for (int e : {ETIMEDOUT, EHOSTUNREACH, ENETUNREACH, ENETDOWN, EHOSTDOWN, EADDRNOTAVAIL}) {
        SCOPED_TRACE(e);
        EXPECT_TRUE(is_network_failure(e));
    }
    for (int e : {0, ECONNRESET, EPIPE, ECONNABORTED, EBADF, ECANCELED}) {
        SCOPED_TRACE(e);
        EXPECT_FALSE(is_network_failure(e));
    }
}

TEST(LinkState, TheSocketsOwnLimitsFollowTheDeadline) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    LinkSettings s;
    s.dead_after = 20s;
    set_liveness_options(fd, s);
    auto get = [&](int level, int name) {
        int v = -1;
        socklen_t len = sizeof v;
        EXPECT_EQ(::getsockopt(fd, level, name, &v, &len), 0);
        return v;
    };
    // Keepalive must be switched on for the TCP_KEEP* values read next to take effect.
    EXPECT_EQ(get(SOL_SOCKET, SO_KEEPALIVE), 1);
    const int idle = get(IPPROTO_TCP, TCP_KEEPIDLE);
    const int interval = get(IPPROTO_TCP, TCP_KEEPINTVL);
    const int count = get(IPPROTO_TCP, TCP_KEEPCNT);
    // TCP_USER_TIMEOUT is in milliseconds, so a 20s deadline reads back as 20000.
    EXPECT_EQ(get(IPPROTO_TCP, TCP_USER_TIMEOUT), 20000);
    // An idle connection to a peer gone silent is given up within the deadline.
    EXPECT_LE(idle + interval * count, 20);
    EXPECT_GE(idle, 1);
    s.dead_after = 200ms;  // the shortest a test asks for still gives whole seconds
    set_liveness_options(fd, s);
    // 200ms rounds up to one whole second of keepalive idle time and to a 1000ms user timeout,
    // rather than down to zero.
    EXPECT_EQ(get(IPPROTO_TCP, TCP_KEEPIDLE), 1);
    EXPECT_EQ(get(IPPROTO_TCP, TCP_USER_TIMEOUT), 1000);
    ::close(fd);
}

// One netlink message of `type` with an ifaddrmsg and the given address attributes.
void put_addr_message(std::vector<std::uint8_t>& out, std::uint16_t type, std::uint8_t family,
                      const std::vector<std::pair<std::uint16_t, std::vector<std::uint8_t>>>& attrs) {
    // The ifaddrmsg sits at the front, padded to alignment and zeroed except for its family;
    // attributes follow it.
    std::vector<std::uint8_t> body(NLMSG_ALIGN(sizeof(ifaddrmsg)), 0);
    reinterpret_cast<ifaddrmsg*>(body.data())->ifa_family = family;
    for (const auto& [kind, bytes] : attrs) {
        rtattr a{};
        a.rta_type = kind;
        // rta_len counts the attribute header and data but not padding. A 4-byte IPv4 address
        // gives RTA_LENGTH(4), 8 bytes, and RTA_ALIGN keeps the next attribute on a 4-byte
        // boundary.
        a.rta_len = static_cast<unsigned short>(RTA_LENGTH(bytes.size()));
        const auto at = body.size();
        body.resize(at + RTA_ALIGN(a.rta_len), 0);
        std::memcpy(body.data() + at, &a, sizeof a);
        std::memcpy(body.data() + at + RTA_LENGTH(0), bytes.data(), bytes.size());
    }
    nlmsghdr h{};
    h.nlmsg_type = type;
    // nlmsg_len covers header and body, while the vector grows by the aligned length so that the
    // next message starts aligned.
    h.nlmsg_len = static_cast<std::uint32_t>(NLMSG_LENGTH(body.size()));
    const auto at = out.size();
    out.resize(at + NLMSG_ALIGN(h.nlmsg_len), 0);
    std::memcpy(out.data() + at, &h, sizeof h);
    std::memcpy(out.data() + at + NLMSG_HDRLEN, body.data(), body.size());
}

// Appends a header-only message whose length claims `payload` zero bytes after the header, for
// message types whose body is not read.
void put_bare_message(std::vector<std::uint8_t>& out, std::uint16_t type, std::size_t payload) {
    nlmsghdr h{};
    h.nlmsg_type = type;
    h.nlmsg_len = static_cast<std::uint32_t>(NLMSG_LENGTH(payload));
    const auto at = out.size();
    out.resize(at + NLMSG_ALIGN(h.nlmsg_len), 0);
    std::memcpy(out.data() + at, &h, sizeof h);
}

TEST(Netlink, AddressesAndRouteChangesAreReadAndJunkEndsTheParse) {
    using K = NetChange::Kind;
    const auto v4 = [](std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
        return std::vector<std::uint8_t>{a, b, c, d};
    };
    std::vector<std::uint8_t> d;
    // A point-to-point address: IFA_LOCAL is this side's.
    put_addr_message(d, RTM_NEWADDR, AF_INET, {{IFA_ADDRESS, v4(10, 0, 0, 9)}, {IFA_LOCAL, v4(10, 0, 0, 2)}});
    put_addr_message(d, RTM_DELADDR, AF_INET, {{IFA_ADDRESS, v4(10, 0, 0, 12)}});
    std::vector<std::uint8_t> six(16, 0);
    six[0] = 0xfe;
    six[1] = 0x80;
    six[15] = 1;
    put_addr_message(d, RTM_DELADDR, AF_INET6, {{IFA_ADDRESS, six}});
    // An address attribute of the wrong size names nothing.
    put_addr_message(d, RTM_NEWADDR, AF_INET, {{IFA_ADDRESS, {1, 2, 3}}});
    put_bare_message(d, RTM_NEWROUTE, sizeof(rtmsg));
    put_bare_message(d, RTM_NEWLINK, sizeof(ifinfomsg));
    put_bare_message(d, RTM_GETADDR, 4);  // not a change
    auto got = parse_netlink(d);
    // Seven messages give five changes: the wrongly sized address and RTM_GETADDR produce none,
    // and route and link messages carry no address.
    const std::vector<NetChange> expected = {
        {K::AddressAdded, asio::ip::make_address("10.0.0.2")},
        {K::AddressRemoved, asio::ip::make_address("10.0.0.12")},
        {K::AddressRemoved, asio::ip::make_address("fe80::1")},
        {K::RouteChanged, {}},
        {K::RouteChanged, {}},
    };
    EXPECT_EQ(got, expected);

    // A message whose length runs past the datagram ends the parse; what came before stands.
    std::vector<std::uint8_t> cut;
    put_bare_message(cut, RTM_DELROUTE, sizeof(rtmsg));
    put_addr_message(cut, RTM_DELADDR, AF_INET, {{IFA_ADDRESS, v4(192, 0, 2, 1)}});
    // Dropping the last 4 bytes leaves the address message claiming more than remains, so only the
    // route message before it is parsed.
    cut.resize(cut.size() - 4);
    EXPECT_EQ(parse_netlink(cut), (std::vector<NetChange>{{K::RouteChanged, {}}}));
    // NLMSG_DONE ends it too; empty and tiny datagrams give nothing.
    std::vector<std::uint8_t> done;
    put_bare_message(done, NLMSG_DONE, 4);
    put_bare_message(done, RTM_NEWROUTE, sizeof(rtmsg));
    // NLMSG_DONE comes first, so the route message after it is never reached.
    EXPECT_TRUE(parse_netlink(done).empty());
    EXPECT_TRUE(parse_netlink({}).empty());
    const std::uint8_t tiny[3] = {1, 2, 3};
    // Three bytes are shorter than a netlink header and yield no message.
    EXPECT_TRUE(parse_netlink(tiny).empty());
}

}  // namespace
}  // namespace desktop::node
