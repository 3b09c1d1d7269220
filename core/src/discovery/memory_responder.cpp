/*
 * One shared MemoryNetwork holds registrations, open browsers and published instances under a
 * single mutex, and each Node started through starter() works against it as a Responder.
 * register_service and publish push a resolved copy to every browser of the same service type, and
 * browse replays everything matching into the new channel. Destroying a Node removes its
 * registrations and browsers and closes their channels. Pushes and closes run after the mutex is
 * released, on copied channel pointers.
 */
#include "discovery/memory_responder.hpp"

#include <algorithm>

namespace core::discovery {
namespace {

// For instance "n" and type "_t._tcp.local.", the full name is "n._t._tcp.local.". Each IPv4
// address is widened to asio::ip::address, and every TXT pair becomes an entry with a value
// present.
ResolvedInstance resolved_from(const ServiceDescription& s) {
    ResolvedInstance r;
    r.full_name = s.instance_name + "." + s.service_type;
    for (const auto& a : s.addresses) r.addresses.emplace_back(a);
    r.port = s.port;
    for (const auto& [k, v] : s.txt) r.txt.push_back(TxtEntry{k, v});
    return r;
}

// The names a real responder refuses: an empty instance name, an empty host label
// ahead of the domain, labels over 63 bytes, names over 255 bytes.
std::optional<std::string> refused_name(const ServiceDescription& s) {
    // The instance name counts as one label, so it must be 1 to 63 bytes.
    if (s.instance_name.empty() || s.instance_name.size() > 63) return "Invalid service name";
    std::string_view host = s.host_name;
    if (host.size() > 255) return "Invalid host name";
    std::size_t start = 0;
    // The host is checked label by label. A trailing dot ends the loop, so "n.local." passes. An
    // empty label is refused, as the first label of ".local." or the middle one of "a..b".
    while (start < host.size()) {
        auto dot = host.find('.', start);
        if (dot == std::string_view::npos) dot = host.size();
        auto len = dot - start;
        if (len == 0 || len > 63) return "Invalid host name";
        start = dot + 1;
    }
    // An empty host never enters the loop, so it needs this separate check.
    if (host.empty()) return "Invalid host name";
    return std::nullopt;
}

}  // namespace

class MemoryNetwork::Node final : public Responder {
public:
    Node(std::shared_ptr<MemoryNetwork> net, std::vector<asio::ip::address_v4> addresses)
        : net_(std::move(net)), addresses_(std::move(addresses)) {}

    // The channels are collected under the lock and closed after it is released, which ends the
    // listener of each browser this node owned.
    ~Node() override {
        std::vector<std::shared_ptr<BrowseChannel>> channels;
        {
            std::lock_guard lock(net_->mutex_);
            std::erase_if(net_->registrations_, [&](const Registration& r) { return r.owner == this; });
            for (auto it = net_->browsers_.begin(); it != net_->browsers_.end();) {
                if (it->owner == this) {
                    channels.push_back(it->channel);
                    it = net_->browsers_.erase(it);
                } else {
                    ++it;
                }
            }
        }
        for (auto& c : channels) c->close();
    }

    tl::expected<void, std::string> register_service(const ServiceDescription& described) override {
        if (auto refused = refused_name(described)) return tl::unexpected(*refused);
        ServiceDescription service = described;
        // The node's own addresses replace the described ones; a node started with none keeps what
        // was described.
        if (!addresses_.empty()) service.addresses = addresses_;
        std::vector<std::shared_ptr<BrowseChannel>> listeners;
        {
            std::lock_guard lock(net_->mutex_);
            // The registration is recorded under the same lock that takes the browser list, so a
            // browser opened later receives it from its replay instead.
            net_->registrations_.push_back(Registration{this, service});
            for (const auto& b : net_->browsers_) {
                if (b.service_type == service.service_type) listeners.push_back(b.channel);
            }
        }
        // This also reaches the node's own browser if it is open, which is how a device sees its
        // own announcement.
        for (auto& c : listeners) c->push(resolved_from(service));
        return {};
    }

    tl::expected<std::shared_ptr<BrowseChannel>, std::string> browse(std::string_view service_type) override {
        auto channel = std::make_shared<BrowseChannel>();
        std::vector<ResolvedInstance> known;
        {
            std::lock_guard lock(net_->mutex_);
            // The browser is added and the snapshot taken under one lock. A registration or
            // publish that runs at the same time therefore arrives exactly once, either in the
            // snapshot or as a later push.
            net_->browsers_.push_back(Browser{this, std::string(service_type), channel});
            for (const auto& r : net_->registrations_) {
                if (r.service.service_type == service_type) known.push_back(resolved_from(r.service));
            }
            // Published instances are replayed as well. No Node owns them, so they stay for the
            // life of the network.
            for (const auto& [type, instance] : net_->published_) {
                if (type == service_type) known.push_back(instance);
            }
        }
        for (auto& k : known) channel->push(std::move(k));
        return channel;
    }

private:
    std::shared_ptr<MemoryNetwork> net_;
    std::vector<asio::ip::address_v4> addresses_;
};

// The shared_ptr is needed because starter() calls shared_from_this.
std::shared_ptr<MemoryNetwork> MemoryNetwork::create() { return std::shared_ptr<MemoryNetwork>(new MemoryNetwork); }

ResponderStarter MemoryNetwork::starter(std::vector<asio::ip::address_v4> node_addresses) {
    // The capture keeps the network alive for as long as the starter and the nodes it makes exist.
    return [net = shared_from_this(),
            node_addresses]() -> tl::expected<std::unique_ptr<Responder>, std::string> {
        {
            std::lock_guard lock(net->mutex_);
            // The failure is read at each start, so set_start_failure also affects starters
            // created before it was called.
            if (net->start_failure_) return tl::unexpected(*net->start_failure_);
        }
        return std::make_unique<Node>(net, node_addresses);
    };
}

void MemoryNetwork::set_start_failure(std::optional<std::string> text) {
    std::lock_guard lock(mutex_);
    start_failure_ = std::move(text);
}

// The instance is stored for browsers opened later and pushed unchanged to the current ones; no
// address is replaced.
void MemoryNetwork::publish(const std::string& service_type, const ResolvedInstance& instance) {
    std::vector<std::shared_ptr<BrowseChannel>> listeners;
    {
        std::lock_guard lock(mutex_);
        published_.emplace_back(service_type, instance);
        for (const auto& b : browsers_) {
            if (b.service_type == service_type) listeners.push_back(b.channel);
        }
    }
    for (auto& c : listeners) c->push(instance);
}

// Copies are returned under the lock, so callers never see registrations_ while another thread
// changes it.
std::vector<ServiceDescription> MemoryNetwork::registered() const {
    std::lock_guard lock(mutex_);
    std::vector<ServiceDescription> out;
    for (const auto& r : registrations_) out.push_back(r.service);
    return out;
}

}  // namespace core::discovery
