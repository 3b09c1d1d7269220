/*
 * Turns a device id into what the mDNS responder announces, and relays what the responder finds to
 * a queue. Discovery::start starts a responder, describes the service from the id, the port and
 * the usable IPv4 addresses, registers it, browses, and hands the browse channel to a detached
 * thread. That thread runs browse_loop: it drops its own device and instances with no address and
 * sends the rest as DiscoveredPeer values. BrowseChannel is a mutex- and condition-guarded queue
 * between the responder's callback thread, which pushes, and that loop, which waits in next.
 */
#include "discovery/discovery.hpp"

#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <system_error>
#include <thread>

#include "wire/utf8.hpp"

namespace core::discovery {
namespace {

bool is_ascii_alnum(unsigned char c) noexcept {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool is_link_local_v6(const asio::ip::address_v6& a) noexcept {
    auto b = a.to_bytes();
    // fe80::/10: the first byte is 0xfe and the top two bits of the second byte are 10.
    return b[0] == 0xfe && (b[1] & 0xc0) == 0x80;
}

struct IfAddrsDeleter {
    void operator()(ifaddrs* p) const noexcept { freeifaddrs(p); }
};

std::vector<asio::ip::address> interface_addrs() {
    ifaddrs* raw = nullptr;
    // A failed getifaddrs gives an empty list, so nothing is advertised instead of an error being
    // raised.
    if (getifaddrs(&raw) != 0) return {};
    std::unique_ptr<ifaddrs, IfAddrsDeleter> list(raw);
    std::vector<asio::ip::address> out;
    for (const ifaddrs* it = list.get(); it != nullptr; it = it->ifa_next) {
        if (it->ifa_addr == nullptr) continue;
        if (it->ifa_addr->sa_family == AF_INET) {
            sockaddr_in sin;
            // The sockaddr is copied out rather than cast, so there is no misaligned or
            // type-punned read.
            std::memcpy(&sin, it->ifa_addr, sizeof sin);
            asio::ip::address_v4::bytes_type b;
            std::memcpy(b.data(), &sin.sin_addr, b.size());
            out.emplace_back(asio::ip::address_v4(b));
        } else if (it->ifa_addr->sa_family == AF_INET6) {
            sockaddr_in6 sin6;
            std::memcpy(&sin6, it->ifa_addr, sizeof sin6);
            asio::ip::address_v6::bytes_type b;
            std::memcpy(b.data(), &sin6.sin6_addr, b.size());
            // The scope id is kept here; preferred_address drops it later.
            out.emplace_back(asio::ip::address_v6(b, sin6.sin6_scope_id));
        }
    }
    return out;
}

}  // namespace

// Keeps ASCII letters and digits and turns every other character into one '-': each ASCII
// punctuation byte or UTF-8 lead byte gives one, continuation bytes none. Runs of '-' are not
// merged. Example: "my phone.é" (é is 0xC3 0xA9) gives "my-phone--".
std::string service_label(std::string_view device_id) {
    std::string label;
    label.reserve(device_id.size());
    for (unsigned char c : device_id) {
        if (is_ascii_alnum(c)) {
            label.push_back(static_cast<char>(c));
        } else if ((c & 0xc0) != 0x80) {
            // ASCII punctuation or the lead byte of a multi-byte character; the
            // continuation bytes that follow a lead byte add nothing.
            label.push_back('-');
        }
    }
    return label;
}

std::string host_name(std::string_view label) {
    std::string host(label);
    host += ".local.";
    return host;
}

// Only IPv4 is advertised; 127/8 loopback and 169.254/16 link-local are dropped, so a host with
// only those advertises an empty list.
std::vector<asio::ip::address_v4> filter_advertised(const std::vector<asio::ip::address>& interface_addrs) {
    std::vector<asio::ip::address_v4> out;
    for (const auto& a : interface_addrs) {
        if (!a.is_v4()) continue;
        auto v4 = a.to_v4();
        const auto b = v4.to_bytes();
        if (b[0] == 127) continue;
        if (b[0] == 169 && b[1] == 254) continue;
        out.push_back(v4);
    }
    return out;
}

std::vector<asio::ip::address_v4> advertised_addrs() { return filter_advertised(interface_addrs()); }

// Takes the first IPv4 address, else the first IPv6 outside fe80::/10, else the first link-local
// IPv6; IPv6 results are rebuilt with scope 0. Example: {fe80::1, 2001:db8::5, fe80::2} gives
// 2001:db8::5.
std::optional<asio::ip::address> preferred_address(const std::vector<asio::ip::address>& addrs) {
    for (const auto& a : addrs) {
        if (a.is_v4()) return a;
    }
    const asio::ip::address* link_local = nullptr;
    for (const auto& a : addrs) {
        if (!a.is_v6()) continue;
        if (!is_link_local_v6(a.to_v6())) return asio::ip::address(asio::ip::address_v6(a.to_v6().to_bytes(), 0));
        if (link_local == nullptr) link_local = &a;
    }
    if (link_local != nullptr) return asio::ip::address(asio::ip::address_v6(link_local->to_v6().to_bytes(), 0));
    return std::nullopt;
}

std::string instance_device_id(const ResolvedInstance& instance) {
    for (const auto& entry : instance.txt) {
        const auto& k = entry.key;
        // The key id matches in any letter case, and the first such entry decides.
        if (k.size() != 2 || (k[0] != 'i' && k[0] != 'I') || (k[1] != 'd' && k[1] != 'D')) continue;
        // An id entry with no value or invalid UTF-8 yields the empty string; it does not fall
        // back to the full name.
        if (!entry.value || !wire::is_valid_utf8(*entry.value)) return {};
        return *entry.value;
    }
    return instance.full_name;
}

TxtEntry parse_txt_entry(std::string_view raw) {
    auto eq = raw.find('=');
    // Splits at the first '=' only, so a value may contain '='. "k" has no value, while "k=" has
    // an empty one.
    if (eq == std::string_view::npos) return TxtEntry{std::string(raw), std::nullopt};
    return TxtEntry{std::string(raw.substr(0, eq)), std::string(raw.substr(eq + 1))};
}

tl::expected<ServiceDescription, std::string> describe_service(std::string service_type, std::string instance_name,
                                                               std::string host_name,
                                                               std::vector<asio::ip::address_v4> addresses,
                                                               std::uint16_t port,
                                                               std::vector<std::pair<std::string, std::string>> txt) {
    for (const auto& [key, value] : txt) {
        for (unsigned char c : key) {
            // parse_txt_entry would split a key containing '=' in the wrong place, and bytes 0x80
            // and above are not ASCII; values are not checked.
            if (c >= 0x80 || c == '=') {
                return tl::unexpected("TXT key is not ASCII or contains '=': " + key);
            }
        }
    }
    return ServiceDescription{std::move(service_type), std::move(instance_name), std::move(host_name),
                              std::move(addresses), port, std::move(txt)};
}

void BrowseChannel::push(ResolvedInstance instance) {
    {
        std::lock_guard lock(mutex_);
        if (closed_) return;
        // A newer resolve of an instance that is still queued supersedes it, so the
        // channel holds at most one entry per instance however often the network
        // changes while the listener thread waits on a full discovery queue.
        for (auto& queued : items_) {
            if (queued.full_name == instance.full_name) {
                queued = std::move(instance);
                return;
            }
        }
        // A full queue drops its oldest entry, so push never blocks the responder thread and a
        // slow reader loses old sightings.
        if (items_.size() >= MAX_QUEUED) items_.pop_front();
        items_.push_back(std::move(instance));
    }
    // Notifying after the lock is released lets the woken reader take the mutex at once.
    ready_.notify_one();
}

std::optional<ResolvedInstance> BrowseChannel::next() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return closed_ || !items_.empty(); });
    // Once closed, next returns nothing; close has already emptied the queue anyway.
    if (closed_) return std::nullopt;
    ResolvedInstance item = std::move(items_.front());
    items_.pop_front();
    return item;
}

void BrowseChannel::close() {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        items_.clear();
    }
    // notify_all wakes every waiting reader so each sees closed_ and returns nothing.
    ready_.notify_all();
}

bool BrowseChannel::closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
}

namespace detail {

void browse_loop(std::shared_ptr<BrowseChannel> events, DiscoverySender queue, std::string own_device_id) {
    // The loop ends when the channel is closed or when send returns false.
    while (auto instance = events->next()) {
        std::string id = instance_device_id(*instance);
        // A device never reports itself, whichever responder saw it.
        if (id == own_device_id) continue;
        auto address = preferred_address(instance->addresses);
        if (!address) continue;
        if (!queue.send(DiscoveredPeer{std::move(id), asio::ip::tcp::endpoint(*address, instance->port)})) return;
    }
}

}  // namespace detail

tl::expected<std::pair<Discovery, DiscoveryQueue>, DiscoveryError> Discovery::start(std::string_view device_id,
                                                                                    std::uint16_t port) {
    // The default starter uses the Avahi responder.
    return start(device_id, port, [] { return start_avahi_responder(); });
}

tl::expected<std::pair<Discovery, DiscoveryQueue>, DiscoveryError> Discovery::start(
    std::string_view device_id, std::uint16_t port, const ResponderStarter& start_responder) {
    auto responder = start_responder();
    if (!responder) return tl::unexpected(DiscoveryError{DiscoveryErrorKind::Start, responder.error()});

    std::string label = service_label(device_id);
    std::string host = host_name(label);
    std::vector<std::pair<std::string, std::string>> txt{{"id", std::string(device_id)}};

    auto description = describe_service(std::string(SERVICE_TYPE), std::move(label), std::move(host),
                                        advertised_addrs(), port, std::move(txt));
    if (!description) return tl::unexpected(DiscoveryError{DiscoveryErrorKind::Describe, description.error()});

    // Each failure returns its own error kind before any thread exists, and the responder is freed
    // on return.
    if (auto registered = (*responder)->register_service(*description); !registered) {
        return tl::unexpected(DiscoveryError{DiscoveryErrorKind::Register, registered.error()});
    }
    auto events = (*responder)->browse(SERVICE_TYPE);
    if (!events) return tl::unexpected(DiscoveryError{DiscoveryErrorKind::Browse, events.error()});

    auto [sender, queue] = detail::make_discovery_queue(DISCOVERY_CAPACITY);
    // std::thread throws std::system_error when no thread can be started, which is reported as a
    // start failure.
    try {
        // Detached, the thread keeps the channel alive through its own shared_ptr and is never
        // joined.
        std::thread(detail::browse_loop, std::move(*events), std::move(sender), std::string(device_id)).detach();
    } catch (const std::system_error& e) {
        return tl::unexpected(DiscoveryError{DiscoveryErrorKind::Start, e.what()});
    }
    return std::pair<Discovery, DiscoveryQueue>{Discovery{std::move(*responder)}, std::move(queue)};
}

Discovery::~Discovery() = default;

}  // namespace core::discovery
