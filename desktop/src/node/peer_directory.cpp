#include "node/peer_directory.hpp"

#include <optional>

namespace desktop::node {

const char* peer_status(const std::string& device_id, const PausedStore& paused,
                        const std::map<std::string, SessionHandle>& sessions, const trust::TrustStore& trust) {
    if (paused.ids.count(device_id)) return "paused";
    if (sessions.count(device_id)) return "known";
    if (trust.keys.count(device_id)) return "offline";
    return "available";
}

std::vector<std::pair<std::string, std::string>> get_peers(const Control& control) {
    auto addresses = control.addresses->lock();
    auto sessions = control.sessions->lock();
    auto trust = control.trust->lock();
    std::set<std::string> ids;
    for (const auto& [id, addr] : *addresses) ids.insert(id);
    for (const auto& [id, handle] : *sessions) ids.insert(id);
    for (const auto& [id, key] : trust->keys) ids.insert(id);
    auto paused = control.paused_store->lock();
    std::vector<std::pair<std::string, std::string>> out;
    out.reserve(ids.size());
    for (const auto& id : ids) out.emplace_back(id, peer_status(id, *paused, *sessions, *trust));
    return out;
}

bool connect_peer(const Control& control, const std::string& device_id) {
    {
        auto paused = control.paused_store->lock();
        if (paused->ids.erase(device_id)) (void)save_paused(*paused);
    }
    control.connect_requests->lock()->insert(device_id);
    return control.addresses->lock()->count(device_id) > 0;
}

bool disconnect_peer(const Control& control, const std::string& device_id) {
    {
        auto paused = control.paused_store->lock();
        if (paused->ids.insert(device_id).second) (void)save_paused(*paused);
    }
    control.connect_requests->lock()->erase(device_id);
    std::optional<SessionHandle> removed;
    {
        auto sessions = control.sessions->lock();
        auto it = sessions->find(device_id);
        if (it == sessions->end()) return false;
        removed = std::move(it->second);
        sessions->erase(it);
        removed->shutdown->notify();
    }
    return true;
}

}  // namespace desktop::node
