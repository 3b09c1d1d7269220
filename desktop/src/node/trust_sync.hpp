// Trust propagation: the list a session sends at its start, the handling of a list
// a trusted peer vouches for, and the engine side of forgetting a device.
#pragma once

#include <optional>
#include <string>

#include "message/message.hpp"
#include "node/control.hpp"

namespace desktop::node {

// Every trusted device as one Peers message, or none when the store is empty.
std::optional<core::message::Peers> trust_list(Guarded<trust::TrustStore>& trust);

// Adds the devices of `list` that this device did not know (saving the store),
// reports a different key for a known device as an `error` event, then reports the
// additions (`group_updated`) and passes exactly them on to every live session
// through `outbound`. Events and the re-broadcast happen after the lock is released.
void merge_vouched_peers(const std::string& own_id, Guarded<trust::TrustStore>& trust, const EventSender& events,
                         const OutboundSender& outbound, const core::message::Peers& list);

// Removes a device from the store; true when it was there and the save succeeded.
bool clear_trust(const Control& control, const std::string& device_id);

}  // namespace desktop::node
