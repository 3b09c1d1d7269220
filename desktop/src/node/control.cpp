#include "node/control.hpp"

namespace desktop::node {
namespace {
template <class T, class... Args>
Shared<T> shared(Args&&... args) {
    return std::make_shared<base::Guarded<T>>(std::forward<Args>(args)...);
}
}  // namespace

Control make_control(std::string device_id, core::crypto::Identity identity, trust::TrustStore trust,
                     base::EventSender events, PausedStore paused, std::shared_ptr<transfer::Transfers> transfers) {
    Control c;
    c.device_id = std::move(device_id);
    c.identity = std::make_shared<const core::crypto::Identity>(std::move(identity));
    c.trust = shared<trust::TrustStore>(std::move(trust));
    c.addresses = shared<std::map<std::string, SocketAddress>>();
    c.dial_always = shared<std::set<std::string>>();
    c.pairing = shared<std::optional<PairingCode>>();
    c.events = std::move(events);
    c.outbound = shared<std::optional<base::OutboundSender>>();
    c.sessions = shared<std::map<std::string, SessionHandle>>();
    c.paused_store = shared<PausedStore>(std::move(paused));
    c.connect_requests = shared<std::set<std::string>>();
    c.history = std::make_shared<history::SharedHistory>();
    c.clipboard_tx = shared<std::optional<clipboard::ClipboardSender>>();
    c.transfers = std::move(transfers);
    return c;
}

}  // namespace desktop::node
