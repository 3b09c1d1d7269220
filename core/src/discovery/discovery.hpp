// mDNS discovery: announce this device as a DNS-SD service instance and browse for
// the other devices on the local network.
//
// Threads and ownership:
// - The mDNS responder (Avahi on Linux, responder.hpp) runs its own poll thread. It
//   only ever pushes resolved instances into a browse channel.
// - The listener thread (`browse_loop`, started by `Discovery::start`, detached) is the
//   sole consumer of that browse channel and the sole producer of the discovery
//   queue. It owns the sending end of the queue and a copy of the own device id; it
//   ends when the browse channel closes (the responder was shut down) or when the
//   receiving end of the queue is gone.
// - The run loop owns the `Discovery` handle and the receiving end (`DiscoveryQueue`)
//   and consumes the queue from an Asio coroutine on any executor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/address_v4.hpp>
#include <asio/ip/tcp.hpp>
#include <tl/expected.hpp>

#include "discovery/responder.hpp"

namespace core::discovery {

// The one service type that is registered and browsed.
inline constexpr std::string_view SERVICE_TYPE = "_tallowmere._tcp.local.";
inline constexpr std::size_t DISCOVERY_CAPACITY = 64;

// One device found by mDNS: its id and one address to dial (with its service port).
struct DiscoveredPeer {
    std::string device_id;
    asio::ip::tcp::endpoint addr;

    bool operator==(const DiscoveredPeer&) const = default;
};

enum class DiscoveryErrorKind {
    Start,     // the responder could not be started (daemon missing, no bus)
    Describe,  // the service description was refused
    Register,  // the responder refused to register the instance
    Browse,    // the responder refused to browse
};

// A failure of `Discovery::start`. The text is the responder's own; the caller puts
// its lead-in ("mdns: ") in front.
class DiscoveryError {
public:
    DiscoveryError(DiscoveryErrorKind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
    DiscoveryErrorKind kind() const noexcept { return kind_; }
    std::string message() const { return text_; }
    bool operator==(const DiscoveryError&) const = default;

private:
    DiscoveryErrorKind kind_;
    std::string text_;
};

namespace detail {
struct QueueState;
}

// Receiving end of the discovery queue (first in, first out; room for
// DISCOVERY_CAPACITY items). One consumer; move-only. Dropping it makes the listener
// thread's next send fail, which ends that thread.
class DiscoveryQueue {
public:
    explicit DiscoveryQueue(std::shared_ptr<detail::QueueState> state) noexcept;
    DiscoveryQueue(DiscoveryQueue&&) noexcept = default;
    DiscoveryQueue& operator=(DiscoveryQueue&&) noexcept;
    DiscoveryQueue(const DiscoveryQueue&) = delete;
    DiscoveryQueue& operator=(const DiscoveryQueue&) = delete;
    ~DiscoveryQueue();

    // Waits until an item is queued (true) or the queue is closed and empty (false).
    // Takes nothing, so it is safe as one branch of a multi-way wait (`||`): a branch
    // that loses the race loses no item. Take the item with try_next() afterwards.
    // Cancellation completes the wait with operation_aborted.
    asio::awaitable<bool> wait();

    // The oldest queued item, without waiting.
    std::optional<DiscoveredPeer> try_next();

    // wait() then try_next(): nullopt once the listener thread has ended and every
    // item has been taken. Not for a branch of `||` (the item of a losing branch is
    // discarded by the operator); use wait() there.
    asio::awaitable<std::optional<DiscoveredPeer>> next();

private:
    std::shared_ptr<detail::QueueState> state_;
};

// The handle of a running responder. Dropping it asks the responder to shut down and
// returns without waiting for the network; the browse channel then closes and the
// listener thread ends at its next wait or send.
class Discovery {
public:
    // Announces `device_id` on `port` and starts browsing, through the system's mDNS
    // responder (Avahi).
    static tl::expected<std::pair<Discovery, DiscoveryQueue>, DiscoveryError> start(std::string_view device_id,
                                                                                   std::uint16_t port);
    // The same through another responder (tests, the in-memory network).
    static tl::expected<std::pair<Discovery, DiscoveryQueue>, DiscoveryError> start(
        std::string_view device_id, std::uint16_t port, const ResponderStarter& start_responder);

    Discovery(Discovery&&) noexcept = default;
    Discovery& operator=(Discovery&&) noexcept = default;
    ~Discovery();

private:
    explicit Discovery(std::unique_ptr<Responder> responder) noexcept : responder_(std::move(responder)) {}
    std::unique_ptr<Responder> responder_;
};

// The instance label of a device id: every character (a UTF-8 sequence counts as one)
// that is not an ASCII letter or digit becomes one '-'.
std::string service_label(std::string_view device_id);

// The host name announced for a label: "{label}.local.".
std::string host_name(std::string_view label);

// The host's interface addresses worth announcing, in the order the system lists
// them: IPv4 only, without loopback and link-local. Empty if they cannot be listed.
std::vector<asio::ip::address_v4> advertised_addrs();

// The filtering rule of advertised_addrs over a given interface list.
std::vector<asio::ip::address_v4> filter_advertised(const std::vector<asio::ip::address>& interface_addrs);

// The address to dial from an instance's address set: any IPv4, else any IPv6
// outside fe80::/10, else any fe80::/10 one; IPv6 comes back with scope id 0.
std::optional<asio::ip::address> preferred_address(const std::vector<asio::ip::address>& addrs);

// The device id a resolved instance stands for: the value of its first TXT entry whose
// key is "id" in any letter case (empty if that value is missing or not UTF-8), else
// the instance's full name.
std::string instance_device_id(const ResolvedInstance& instance);

namespace detail {

// Sending end of the discovery queue, held by the listener thread only.
class DiscoverySender {
public:
    explicit DiscoverySender(std::shared_ptr<QueueState> state) noexcept : state_(std::move(state)) {}
    DiscoverySender(DiscoverySender&&) noexcept = default;
    DiscoverySender& operator=(DiscoverySender&&) noexcept;
    DiscoverySender(const DiscoverySender&) = delete;
    DiscoverySender& operator=(const DiscoverySender&) = delete;
    // Closes the queue: the receiver sees the end once it has taken what is queued.
    ~DiscoverySender();

    // Queues one item, waiting while the queue is full. False once the receiving end is
    // gone (the item is dropped).
    bool send(DiscoveredPeer peer);

private:
    std::shared_ptr<QueueState> state_;
};

std::pair<DiscoverySender, DiscoveryQueue> make_discovery_queue(std::size_t capacity);

// The listener thread's body: turns resolved instances into DiscoveredPeer items until
// the browse channel closes or the queue's receiving end is gone.
void browse_loop(std::shared_ptr<BrowseChannel> events, DiscoverySender queue, std::string own_device_id);

}  // namespace detail

}  // namespace core::discovery
