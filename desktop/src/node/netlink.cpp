/*
 * Turns Linux route-socket datagrams into NetChange values and runs a coroutine that listens for
 * them. watch_network opens a NETLINK_ROUTE socket and binds it to the address, route and link
 * groups. It reads one datagram at a time into a 64 KiB buffer, passes each to parse_netlink, and
 * hands any non-empty result to the callback. message_address pulls the address out of one address
 * message.
 */
#include "node/netlink.hpp"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <optional>

#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace desktop::node {
namespace {

// The address an RTM_NEWADDR/RTM_DELADDR message names: IFA_LOCAL where the
// interface has one (point-to-point), else IFA_ADDRESS.
std::optional<asio::ip::address> message_address(const nlmsghdr* h) {
    // Too short to hold an ifaddrmsg, so there are no attributes to read.
    if (h->nlmsg_len < NLMSG_LENGTH(sizeof(ifaddrmsg))) return std::nullopt;
    const auto* ifa = static_cast<const ifaddrmsg*>(NLMSG_DATA(h));
    int len = static_cast<int>(IFA_PAYLOAD(h));
    std::optional<asio::ip::address> local, plain;
    // RTA_OK stops at an attribute whose length is too short or runs past the remaining bytes. A
    // later attribute of the same type overwrites an earlier one.
    for (const rtattr* a = IFA_RTA(ifa); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
        if (a->rta_type != IFA_LOCAL && a->rta_type != IFA_ADDRESS) continue;
        const auto payload = RTA_PAYLOAD(a);
        std::optional<asio::ip::address> got;
        // The payload size must match the family, so a 3-byte attribute in an AF_INET message is
        // skipped.
        if (ifa->ifa_family == AF_INET && payload == 4) {
            asio::ip::address_v4::bytes_type b;
            std::memcpy(b.data(), RTA_DATA(a), 4);
            got = asio::ip::address_v4(b);
        } else if (ifa->ifa_family == AF_INET6 && payload == 16) {
            asio::ip::address_v6::bytes_type b;
            std::memcpy(b.data(), RTA_DATA(a), 16);
            got = asio::ip::address_v6(b);
        }
        if (!got) continue;
        (a->rta_type == IFA_LOCAL ? local : plain) = got;
    }
    // IFA_LOCAL wins when both are present; nullopt when neither gave a usable address.
    return local ? local : plain;
}

}  // namespace

std::vector<NetChange> parse_netlink(std::span<const std::uint8_t> datagram) {
    std::vector<NetChange> out;
    // NLMSG_* walk the buffer through a header pointer: copy into aligned storage.
    std::vector<std::uint32_t> aligned(datagram.size() / 4 + 1);
    if (!datagram.empty()) std::memcpy(aligned.data(), datagram.data(), datagram.size());
    int len = static_cast<int>(datagram.size());
    // len shrinks as NLMSG_NEXT advances. NLMSG_OK fails on a header shorter than nlmsghdr or a
    // length past what remains, which ends the loop and keeps earlier results.
    for (auto* h = reinterpret_cast<const nlmsghdr*>(aligned.data()); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
        switch (h->nlmsg_type) {
            case RTM_NEWADDR:
            case RTM_DELADDR:
                if (auto a = message_address(h)) {
                    out.push_back({h->nlmsg_type == RTM_NEWADDR ? NetChange::Kind::AddressAdded
                                                                : NetChange::Kind::AddressRemoved,
                                   *a});
                }
                break;
            case RTM_NEWROUTE:
            case RTM_DELROUTE:
            case RTM_NEWLINK:
            case RTM_DELLINK:
                out.push_back({NetChange::Kind::RouteChanged, {}});
                break;
            case NLMSG_DONE:
            case NLMSG_ERROR:
                // A done or error message ends this datagram's parse; anything after it is
                // ignored.
                return out;
            default:
                break;
        }
    }
    return out;
}

asio::awaitable<void> watch_network(std::function<void(const std::vector<NetChange>&)> on_changes) {
    const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (fd < 0) co_return;
    sockaddr_nl where{};
    where.nl_family = AF_NETLINK;
    where.nl_groups = RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE | RTMGRP_LINK;
    // Binding with these groups subscribes to the kernel's notifications. On failure the
    // descriptor is closed here because nothing owns it yet.
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&where), sizeof where) != 0) {
        ::close(fd);
        co_return;
    }
    // Owns the descriptor from here on.
    asio::posix::stream_descriptor socket(co_await asio::this_coro::executor, fd);
    std::vector<std::uint8_t> buffer(64 * 1024);
    for (;;) {
        const auto [ec, n] =
            co_await socket.async_read_some(asio::buffer(buffer), asio::experimental::as_tuple(asio::use_awaitable));
        // Cancelling the read ends the watch, and the stream_descriptor closes the descriptor as
        // it leaves scope.
        if (ec == asio::error::operation_aborted) co_return;
        // ENOBUFS: the kernel dropped messages it could not queue; something changed.
        if (ec == asio::error::no_buffer_space) {
            // The dropped messages cannot be parsed, so a single RouteChanged stands for all of
            // them.
            on_changes({{NetChange::Kind::RouteChanged, {}}});
            continue;
        }
        // Any other read error ends the watch for good.
        if (ec) co_return;
        auto changes = parse_netlink(std::span<const std::uint8_t>(buffer.data(), n));
        if (!changes.empty()) on_changes(changes);
    }
}

}  // namespace desktop::node
