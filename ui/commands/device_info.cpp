/*
 * Serialises the device facts and finds the local IPv4 address by asking the kernel which source
 * address it would choose for an outgoing UDP route.
 */
#include "commands/device_info.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>

#include "base/fd.hpp"

namespace ui::commands {

nlohmann::ordered_json DeviceInfo::to_json() const {
    // ordered_json keeps insertion order, so the members come out in the order they are assigned
    // here.
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["device_id"] = device_id;
    j["public_key"] = public_key;
    j["local_ip"] = local_ip;
    j["version"] = version;
    return j;
}

std::string probe_local_ip() {
    desktop::base::FileHandle sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!sock) return {};
    sockaddr_in any{};
    any.sin_family = AF_INET;
    // Binding to the zero address and port lets the kernel choose both.
    if (::bind(sock.get(), reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) return {};
    sockaddr_in route{};
    route.sin_family = AF_INET;
    route.sin_port = htons(80);
    ::inet_pton(AF_INET, "8.8.8.8", &route.sin_addr);
    int rc;
    // Connecting a UDP socket only records the destination and picks a route; nothing is sent. A
    // call interrupted by a signal is retried.
    do {
        rc = ::connect(sock.get(), reinterpret_cast<sockaddr*>(&route), sizeof route);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return {};
    sockaddr_in local{};
    socklen_t len = sizeof local;
    // After the connect, the socket's local name holds the source address of that route.
    if (::getsockname(sock.get(), reinterpret_cast<sockaddr*>(&local), &len) != 0) return {};
    char text[INET_ADDRSTRLEN] = {};
    // INET_ADDRSTRLEN fits any dotted IPv4 text and its terminator.
    if (!::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text)) return {};
    return text;
}

}  // namespace ui::commands
