// The mDNS responder and browser that discovery runs on: the platform seam.
//
// A responder runs its own threads. What it finds while browsing reaches the rest of
// the program only through a BrowseChannel, which it pushes into from its own thread
// and which the discovery listener thread drains. Destroying the responder is the
// shutdown request: it returns without waiting for the network and closes every
// browse channel it handed out.
//
// Implementations: the system's Avahi daemon (start_avahi_responder) and an in-memory
// network for tests (memory_responder.hpp).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/ip/address.hpp>
#include <asio/ip/address_v4.hpp>
#include <tl/expected.hpp>

namespace core::discovery {

// One TXT entry as found on the network: a key and, when the entry has an '=', a
// value of raw bytes (not necessarily UTF-8).
struct TxtEntry {
    std::string key;
    std::optional<std::string> value;

    bool operator==(const TxtEntry&) const = default;
};

// One TXT string as carried on the wire: the key up to the first '=', the value after
// it (bytes as they are); no '=' means an entry without a value.
TxtEntry parse_txt_entry(std::string_view raw);

// A service instance to announce. Built only by describe_service, which checks it.
struct ServiceDescription {
    std::string service_type;   // "_x._tcp.local."
    std::string instance_name;  // the label
    std::string host_name;      // "{label}.local."
    std::vector<asio::ip::address_v4> addresses;
    std::uint16_t port = 0;
    std::vector<std::pair<std::string, std::string>> txt;
};

// Refuses a TXT key that is not ASCII or holds '=' (the responder's rule).
tl::expected<ServiceDescription, std::string> describe_service(std::string service_type, std::string instance_name,
                                                               std::string host_name,
                                                               std::vector<asio::ip::address_v4> addresses,
                                                               std::uint16_t port,
                                                               std::vector<std::pair<std::string, std::string>> txt);

// A browsed instance that the responder has resolved. The same instance may come again
// (another address, a change, a responder restart).
struct ResolvedInstance {
    std::string full_name;  // "{instance}.{service type}", e.g. "abc._x._tcp.local."
    std::vector<asio::ip::address> addresses;  // in no particular order
    std::uint16_t port = 0;
    std::vector<TxtEntry> txt;
};

// Closable queue of resolved instances from a responder's thread to one consumer
// thread. push never waits: a resolve of an instance already queued replaces the
// queued one, and past MAX_QUEUED distinct instances the oldest is dropped.
class BrowseChannel {
public:
    static constexpr std::size_t MAX_QUEUED = 1024;

    // Dropped silently once the channel is closed.
    void push(ResolvedInstance instance);
    // Waits for the next instance; nullopt once the channel is closed (whatever is still
    // queued then is dropped: nobody is listening any more).
    std::optional<ResolvedInstance> next();
    void close();
    bool closed() const;

private:
    mutable std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<ResolvedInstance> items_;
    bool closed_ = false;
};

class Responder {
public:
    virtual ~Responder() = default;
    // Announces the instance until the responder shuts down. Refused with the
    // responder's text when a name is not acceptable to mDNS/DNS-SD.
    virtual tl::expected<void, std::string> register_service(const ServiceDescription& service) = 0;
    // Browses a service type ("_x._tcp.local."); the channel stays open until the
    // responder shuts down.
    virtual tl::expected<std::shared_ptr<BrowseChannel>, std::string> browse(std::string_view service_type) = 0;
};

using ResponderStarter = std::function<tl::expected<std::unique_ptr<Responder>, std::string>()>;

// Connects to the system's avahi-daemon (over the D-Bus system bus, which
// DBUS_SYSTEM_BUS_ADDRESS may point elsewhere). Fails with Avahi's own text when the
// daemon cannot be reached. Once started it outlives daemon restarts: it reconnects,
// announces and browses again by itself.
tl::expected<std::unique_ptr<Responder>, std::string> start_avahi_responder();

}  // namespace core::discovery
