/*
 * Answers the page's peer list and its pause and connect commands from Control's shared tables.
 * get_peers gathers ids from the address, session and trust tables under their locks, then takes
 * the paused store and labels each id with peer_status. connect_peer and disconnect_peer work
 * through Control's own methods.
 */
#include "node/peer_directory.hpp"

namespace desktop::node {

const char* peer_status(const std::string& device_id, const PausedStore& paused,
                        const std::map<std::string, SessionHandle>& sessions, const trust::TrustStore& trust) {
    // The order gives precedence: a paused device shows as paused even with a live session, and a
    // session outranks trust.
    if (paused.ids.count(device_id)) return "paused";
    if (sessions.count(device_id)) return "known";
    if (trust.keys.count(device_id)) return "offline";
    return "available";
}

std::vector<std::pair<std::string, std::string>> get_peers(const Control& control) {
    auto addresses = control.addresses->lock();
    auto sessions = control.sessions->lock();
    auto trust = control.trust->lock();
    // An id that appears only in the paused set is not listed, because ids come only from these
    // three tables.
    std::set<std::string> ids;
    for (const auto& [id, addr] : *addresses) ids.insert(id);
    for (const auto& [id, handle] : *sessions) ids.insert(id);
    for (const auto& [id, key] : trust->keys) ids.insert(id);
    // The paused store is locked last, keeping the documented lock order among the four tables.
    auto paused = control.paused_store->lock();
    std::vector<std::pair<std::string, std::string>> out;
    out.reserve(ids.size());
    for (const auto& id : ids) out.emplace_back(id, peer_status(id, *paused, *sessions, *trust));
    return out;
}

bool connect_peer(const Control& control, const std::string& device_id) {
    control.set_paused(device_id, false);
    control.request_connect(device_id);
    return control.has_address(device_id);
}

bool disconnect_peer(const Control& control, const std::string& device_id) {
    control.set_paused(device_id, true);
    (void)control.take_connect_request(device_id);
    // Returns false when no session was live, for example on a second disconnect.
    return control.end_session(device_id);
}

}  // namespace desktop::node
