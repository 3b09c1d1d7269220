// What the kernel says about this machine's addresses and routes (a netlink route
// socket), for a node whose sessions must follow the network: an address that goes
// away takes the sessions leaving from it along, and any new address or route is a
// reason to dial lost devices at once.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>

namespace desktop::node {

struct NetChange {
    enum class Kind {
        AddressAdded,
        AddressRemoved,
        RouteChanged,  // a route added or removed, or a link gone up or down
    };
    Kind kind;
    asio::ip::address address;  // for the address kinds
    bool operator==(const NetChange&) const = default;
};

// The changes in one datagram read from a route socket. Malformed or truncated
// messages end the parse; what came before them stands.
std::vector<NetChange> parse_netlink(std::span<const std::uint8_t> datagram);

// Reads the kernel's address and route changes and hands each datagram's to
// `on_changes`, until cancelled. Returns at once where no route socket can be
// opened (the node then learns of changes only through its sessions failing).
asio::awaitable<void> watch_network(std::function<void(const std::vector<NetChange>&)> on_changes);

}  // namespace desktop::node
