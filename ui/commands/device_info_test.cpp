/*
 * Checks the member order of DeviceInfo's JSON and the shape of the probed address.
 */
#include "commands/device_info.hpp"

#include <algorithm>

#include <gtest/gtest.h>

namespace ui::commands {
namespace {

TEST(DeviceInfo, SerialisesItsFourMembersInOrder) {
    // version is left out, so it takes the VERSION default.
    const DeviceInfo info{"desk", "deadbeef00010aff", "192.168.1.5"};
    EXPECT_EQ(info.to_json().dump(),
              R"({"device_id":"desk","public_key":"deadbeef00010aff","local_ip":"192.168.1.5","version":"0.2.0"})");
}

TEST(LocalIp, IsADottedAddressOrEmpty) {
    const std::string ip = probe_local_ip();
    // A machine with no route gets an empty string, which the test accepts.
    if (!ip.empty()) {
        EXPECT_EQ(std::count(ip.begin(), ip.end(), '.'), 3) << ip;
    }
}

}  // namespace
}  // namespace ui::commands
