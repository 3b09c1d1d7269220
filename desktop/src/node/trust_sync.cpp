#include "node/trust_sync.hpp"

#include <vector>

#include "transport/transport_error.hpp"

namespace desktop::node {
namespace {

// A full store goes out as one Peers frame: tag and count, then per device the id's
// length, the id and the key, sealed.
static_assert(3 + trust::MAX_TRUSTED_DEVICES * (2 + trust::MAX_DEVICE_ID_BYTES + 32) + core::crypto::SEAL_OVERHEAD <=
              core::transport::MAX_FRAME / 16);

}  // namespace

std::optional<core::message::Peers> trust_list(base::Guarded<trust::TrustStore>& trust) {
    core::message::Peers list;
    {
        auto store = trust.lock();
        for (const auto& [id, key] : store->keys) list.peers.push_back({id, key});
    }
    if (list.peers.empty()) return std::nullopt;
    return list;
}

void merge_vouched_peers(const std::string& own_id, base::Guarded<trust::TrustStore>& trust, const base::EventSender& events,
                         const base::OutboundSender& outbound, const core::message::Peers& list) {
    // Problems in list order, at most MAX_REPORTS_PER_LIST of them spelled out: a list
    // of a hundred thousand bad entries must not become as many events.
    std::vector<std::string> reports;
    std::size_t unreported = 0;
    auto report = [&](std::string message) {
        if (reports.size() < MAX_REPORTS_PER_LIST) {
            reports.push_back(std::move(message));
        } else {
            ++unreported;
        }
    };
    auto refused = [&](const std::string& id, const std::string& reason) {
        report("ignored vouched device '" + trust::shown_id(id) + "': " + reason);
    };
    core::message::Peers added;
    {
        auto store = trust.lock();
        for (const auto& entry : list.peers) {
            if (entry.device_id == own_id) continue;
            auto it = store->keys.find(entry.device_id);
            if (it != store->keys.end()) {
                if (it->second != entry.public_key) {
                    report("ignored a different key vouched for known device '" + trust::shown_id(entry.device_id) +
                           "'");
                }
                continue;
            }
            if (auto why = trust::refuse_entry(*store, entry.device_id, entry.public_key)) {
                refused(entry.device_id, trust::refusal_reason(*why));
            } else if (added.peers.size() >= MAX_NEW_PER_LIST) {
                refused(entry.device_id, "more than " + std::to_string(MAX_NEW_PER_LIST) + " new devices in one list");
            } else {
                store->keys.emplace(entry.device_id, entry.public_key);
                added.peers.push_back(entry);
            }
        }
        // A failed save keeps the additions in memory; the next change saves again.
        if (!added.peers.empty()) (void)trust::save_trust_store(*store);
    }
    for (auto& message : reports) base::emit(events, base::event::Error{std::move(message)});
    if (unreported > 0) {
        base::emit(events, base::event::Error{"ignored " + std::to_string(unreported) + " more vouched devices"});
    }
    if (added.peers.empty()) return;
    base::event::GroupUpdated update;
    for (const auto& e : added.peers) update.added.push_back(e.device_id);
    base::emit(events, std::move(update));
    // No listening session is not an error: the additions reach peers at their next session.
    if (outbound) (void)outbound.send(core::message::SyncMessage{std::move(added)});
}

bool clear_trust(const Control& control, const std::string& device_id) {
    auto store = control.trust->lock();
    if (store->keys.erase(device_id) == 0) return false;
    return trust::save_trust_store(*store).has_value();
}

}  // namespace desktop::node
