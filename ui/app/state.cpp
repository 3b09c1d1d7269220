#include "state.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "transfer/fd.hpp"

namespace ui::app {

namespace {

using desktop::transfer::FileHandle;

struct AddrInfoDeleter {
    void operator()(addrinfo* a) const noexcept { ::freeaddrinfo(a); }
};
using AddrInfo = std::unique_ptr<addrinfo, AddrInfoDeleter>;

AddrInfo resolve_udp(const char* host, const char* port) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo* out = nullptr;
    if (::getaddrinfo(host, port, &hints, &out) != 0) return AddrInfo{};
    return AddrInfo{out};
}

}  // namespace

nlohmann::ordered_json DeviceInfo::to_json() const {
    nlohmann::ordered_json j;
    j["device_id"] = device_id;
    j["public_key"] = public_key;
    j["local_ip"] = local_ip;
    j["version"] = version;
    return j;
}

std::string public_key_prefix(std::span<const std::uint8_t> public_key) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < public_key.size() && i < 8; ++i) {
        out.push_back(kHex[public_key[i] >> 4]);
        out.push_back(kHex[public_key[i] & 0xf]);
    }
    return out;
}

std::string probe_local_ip() {
    AddrInfo any = resolve_udp("0.0.0.0", "0");
    if (!any) return {};
    for (addrinfo* a = any.get(); a; a = a->ai_next) {
        FileHandle sock(::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol));
        if (sock.get() < 0 || ::bind(sock.get(), a->ai_addr, a->ai_addrlen) != 0) continue;
        AddrInfo route = resolve_udp("8.8.8.8", "80");
        bool connected = false;
        for (addrinfo* r = route.get(); r && !connected; r = r->ai_next) {
            int rc;
            do {
                rc = ::connect(sock.get(), r->ai_addr, r->ai_addrlen);
            } while (rc != 0 && errno == EINTR);
            connected = rc == 0;
        }
        if (!connected) return {};
        sockaddr_in local{};
        socklen_t len = sizeof local;
        if (::getsockname(sock.get(), reinterpret_cast<sockaddr*>(&local), &len) != 0) return {};
        char text[INET_ADDRSTRLEN] = {};
        if (!::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text)) return {};
        return text;
    }
    return {};
}

std::optional<std::string> PendingSend::take() {
    std::lock_guard lock(mutex_);
    std::optional<std::string> out = std::move(value_);
    value_.reset();
    return out;
}

void FocusState::store(std::optional<unsigned long> window) {
    std::lock_guard lock(mutex_);
    window_ = window;
}

std::optional<unsigned long> FocusState::take() {
    std::lock_guard lock(mutex_);
    std::optional<unsigned long> out = window_;
    window_.reset();
    return out;
}

std::optional<unsigned long> FocusState::peek() {
    std::lock_guard lock(mutex_);
    return window_;
}

std::optional<std::string> find_send_arg(std::span<const std::string> args) {
    static constexpr std::string_view kFlag = "--send";
    static constexpr std::string_view kAttached = "--send=";
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == kFlag) {
            if (i + 1 < args.size()) return args[i + 1];
            return std::nullopt;
        }
        if (args[i].starts_with(kAttached)) return args[i].substr(kAttached.size());
    }
    return std::nullopt;
}

std::string resolve_against(const std::string& path, const std::string& cwd) {
    if (path.empty() || cwd.empty()) return path;
    std::filesystem::path p(path);
    if (p.is_absolute()) return path;
    return (std::filesystem::path(cwd) / p).lexically_normal().string();
}

std::vector<std::string> args_from_argv(int argc, char** argv) {
    std::vector<std::string> out;
    out.reserve(static_cast<std::size_t>(argc));
    for (int i = 0; i < argc; ++i) out.emplace_back(argv[i]);
    return out;
}

}  // namespace ui::app
