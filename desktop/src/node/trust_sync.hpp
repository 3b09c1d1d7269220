// Trust propagation: the list a session sends at its start, the handling of a list
// a trusted peer vouches for, and the engine side of forgetting a device.
#pragma once

#include <optional>
#include <string>

#include "message/message.hpp"
#include "node/control.hpp"

namespace desktop::node {

// The most new devices taken from one received list; the rest of it is refused and
// arrives again with that peer's next trust list. An honest list adds a handful.
inline constexpr std::size_t MAX_NEW_PER_LIST = 256;
// The most `error` events one received list can raise; further problems are counted
// in one last event.
inline constexpr std::size_t MAX_REPORTS_PER_LIST = 16;

// Every trusted device as one Peers message, or none when the store is empty.
std::optional<core::message::Peers> trust_list(base::Guarded<trust::TrustStore>& trust);

// Adds the devices of `list` that this device did not know (saving the store),
// reports a different key for a known device and every entry the store refuses
// (`trust::refuse_entry`, or beyond MAX_NEW_PER_LIST) as `error` events, then reports
// the additions (`group_updated`) and passes exactly them on to every live session
// through `outbound`. Events and the re-broadcast happen after the lock is released.
void merge_vouched_peers(const std::string& own_id, base::Guarded<trust::TrustStore>& trust, const base::EventSender& events,
                         const base::OutboundSender& outbound, const core::message::Peers& list);

// Removes a device from the store; true when it was there and the save succeeded.
bool clear_trust(const Control& control, const std::string& device_id);

}  // namespace desktop::node
