#include "node/trust_sync.hpp"

#include <vector>

namespace desktop::node {

std::optional<core::message::Peers> trust_list(Guarded<trust::TrustStore>& trust) {
    core::message::Peers list;
    {
        auto store = trust.lock();
        for (const auto& [id, key] : store->keys) list.peers.push_back({id, key});
    }
    if (list.peers.empty()) return std::nullopt;
    return list;
}

void merge_vouched_peers(const std::string& own_id, Guarded<trust::TrustStore>& trust, const EventSender& events,
                         const OutboundSender& outbound, const core::message::Peers& list) {
    std::vector<std::string> conflicts;
    core::message::Peers added;
    {
        auto store = trust.lock();
        for (const auto& entry : list.peers) {
            if (entry.device_id == own_id) continue;
            auto it = store->keys.find(entry.device_id);
            if (it == store->keys.end()) {
                store->keys.emplace(entry.device_id, entry.public_key);
                added.peers.push_back(entry);
            } else if (it->second != entry.public_key) {
                conflicts.push_back(entry.device_id);
            }
        }
        // A failed save keeps the additions in memory; the next change saves again.
        if (!added.peers.empty()) (void)trust::save_trust_store(*store);
    }
    for (const auto& id : conflicts) {
        emit(events, event::Error{"ignored a different key vouched for known device '" + id + "'"});
    }
    if (added.peers.empty()) return;
    event::GroupUpdated update;
    for (const auto& e : added.peers) update.added.push_back(e.device_id);
    emit(events, std::move(update));
    // No listening session is not an error: the additions reach peers at their next session.
    if (outbound) (void)outbound.send(core::message::SyncMessage{std::move(added)});
}

bool clear_trust(const Control& control, const std::string& device_id) {
    auto store = control.trust->lock();
    if (store->keys.erase(device_id) == 0) return false;
    return trust::save_trust_store(*store).has_value();
}

}  // namespace desktop::node
