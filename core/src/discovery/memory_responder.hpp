// An in-memory mDNS network for tests: responders made from one MemoryNetwork see
// each other's announcements (their own included, as a real responder's browser does)
// and whatever a test publishes by hand. Everything is delivered at once, from the
// calling thread, into the browse channels; nothing touches a real network.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "discovery/responder.hpp"

namespace core::discovery {

class MemoryNetwork : public std::enable_shared_from_this<MemoryNetwork> {
public:
    static std::shared_ptr<MemoryNetwork> create();

    // Starts responders on this network. The network sees a node's instances at
    // `node_addresses` (the host's own interfaces are whatever the test machine has);
    // an empty list keeps the described addresses. While a start failure is set,
    // starting fails with that text (a missing daemon).
    ResponderStarter starter(std::vector<asio::ip::address_v4> node_addresses = {});
    void set_start_failure(std::optional<std::string> text);

    // An instance announced by some other device, resolved as given.
    void publish(const std::string& service_type, const ResolvedInstance& instance);

    // Every instance currently registered by a responder of this network.
    std::vector<ServiceDescription> registered() const;

private:
    struct Registration {
        const void* owner;
        ServiceDescription service;
    };
    struct Browser {
        const void* owner;
        std::string service_type;
        std::shared_ptr<BrowseChannel> channel;
    };
    class Node;

    MemoryNetwork() = default;

    mutable std::mutex mutex_;
    std::optional<std::string> start_failure_;
    std::vector<Registration> registrations_;
    std::vector<Browser> browsers_;
    std::vector<std::pair<std::string, ResolvedInstance>> published_;
};

}  // namespace core::discovery
