// The devices the page lists, the user's pause and connect requests.
#pragma once

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "node/control.hpp"

namespace desktop::node {

// "paused", "known" (a live session), "offline" (trusted) or "available" (only
// seen), first match wins. The caller holds all three tables.
const char* peer_status(const std::string& device_id, const PausedStore& paused,
                        const std::map<std::string, SessionHandle>& sessions, const trust::TrustStore& trust);

// One (device id, status) pair per device seen, connected or trusted. Holds
// addresses, sessions, trust and paused_store together, in that order.
std::vector<std::pair<std::string, std::string>> get_peers(const Control& control);

// Un-pauses the device and asks the run loop to dial it; true when an address is known.
bool connect_peer(const Control& control, const std::string& device_id);

// Pauses the device durably, drops its connect request and ends its live session;
// true when a session was ended.
bool disconnect_peer(const Control& control, const std::string& device_id);

}  // namespace desktop::node
