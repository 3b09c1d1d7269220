/*
 * Tests the address text forms and the peers file. Only the bracketed-IPv6 and bare-IPv4 forms
 * with a decimal port are accepted. Bad lines are skipped, and a duplicate id keeps its last
 * address. Ids that cannot be written are left out, and a missing file loads as empty.
 */
#include "node/peers_store.hpp"

#include <gtest/gtest.h>

#include "base/test_dir.hpp"

namespace desktop::node {
namespace {

using asio::ip::make_address;
using asio::ip::tcp;

TEST(SocketAddressText, ParsesTheStandardFormsOnly) {
    EXPECT_EQ(parse_socket_address("192.168.1.20:47653"), tcp::endpoint(make_address("192.168.1.20"), 47653));
    EXPECT_EQ(parse_socket_address("[fe80::1]:5000"), tcp::endpoint(make_address("fe80::1"), 5000));
    // Rejected forms include: no port, an empty port, a port too large, a signed port, unbracketed
    // IPv6, bracketed IPv4, a host name, surrounding blanks and a missing host or port.
    for (const char* bad : {"192.168.1.20", "192.168.1.20:", "192.168.1.20:65536", "192.168.1.20:+1", "fe80::1:5000",
                            "[192.168.1.20]:1", "host:1", " 1.2.3.4:1", "1.2.3.4:1 ", ":1", "[::1]"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(parse_socket_address(bad));
    }
    EXPECT_EQ(socket_address_text(tcp::endpoint(make_address("::1"), 7)), "[::1]:7");
    EXPECT_EQ(socket_address_text(tcp::endpoint(make_address("10.0.0.1"), 47653)), "10.0.0.1:47653");
}

TEST(PeersFile, SkipsBadLinesAndLoadsTheRest) {
    const auto entries = parse_peers_lines(
        "beta\t10.0.0.2:47653\n\nno tab here\ngamma\tnot-an-address\n  delta \t [::1]:9 \r\nbeta\t10.0.0.3:1\n");
    // beta keeps its second address, and "delta " keeps the blank before its TAB. The address-less
    // and unparsable lines are gone.
    EXPECT_EQ(entries, (std::map<std::string, tcp::endpoint>{{"beta", tcp::endpoint(make_address("10.0.0.3"), 1)},
                                                             {"delta ", tcp::endpoint(make_address("::1"), 9)}}));
}

TEST(PeersFile, IdHoldingATabOrLineFeedIsNotWritten) {
    desktop::testing::TempDir dir;
    PeersStore store{dir / "peers",
                     {{"tab\tid", tcp::endpoint(make_address("10.0.0.1"), 1)},
                      {"lf\nid", tcp::endpoint(make_address("10.0.0.1"), 2)},
                      {"beta", tcp::endpoint(make_address("10.0.0.2"), 3)}}};
    ASSERT_TRUE(save_peers(store));
    EXPECT_EQ(desktop::testing::read_file(dir / "peers"), "beta\t10.0.0.2:3\n");
    EXPECT_EQ(load_peers(dir / "peers").entries.size(), 1u);
    // A missing file loads as an empty store rather than an error.
    EXPECT_TRUE(load_peers(dir / "missing").entries.empty());
}

}  // namespace
}  // namespace desktop::node
