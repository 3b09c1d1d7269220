// What `get_info` answers about this device, shared by the desktop program and the
// headless node: the facts are worked out once at start-up and never change, so
// they need no lock.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace ui::commands {

inline constexpr const char* VERSION = "0.2.0";

struct DeviceInfo {
    std::string device_id;
    std::string public_key;  // first 8 bytes of the public key, lower-case hex
    std::string local_ip;    // empty when the probe failed
    std::string version = VERSION;

    // Members in the order the page expects: device_id, public_key, local_ip, version.
    nlohmann::ordered_json to_json() const;
};

// The address the system would use for an outgoing route: a UDP socket connected
// towards a public address, which sends nothing. Empty on any failure.
std::string probe_local_ip();

}  // namespace ui::commands
