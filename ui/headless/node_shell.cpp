#include "node_shell.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "transfer/fd.hpp"

namespace ui::headless {

commands::Json DeviceInfo::to_json() const {
    commands::Json j = commands::Json::object();
    j["device_id"] = device_id;
    j["public_key"] = public_key;
    j["local_ip"] = local_ip;
    j["version"] = version;
    return j;
}

namespace {

using desktop::transfer::FileHandle;

// "$HOME/x" and "/abs" forms of a user-dirs.dirs value; anything else is ignored.
std::optional<std::filesystem::path> user_dirs_download(const std::filesystem::path& home) {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    std::filesystem::path file =
        (config && *config ? std::filesystem::path(config) : home / ".config") / "user-dirs.dirs";
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        const std::string key = "XDG_DOWNLOAD_DIR=\"";
        if (line.rfind(key, 0) != 0 || line.size() < key.size() + 1 || line.back() != '"') continue;
        std::string value = line.substr(key.size(), line.size() - key.size() - 1);
        if (value.rfind("$HOME/", 0) == 0) return home / value.substr(6);
        if (!value.empty() && value[0] == '/') return std::filesystem::path(value);
    }
    return std::nullopt;
}

}  // namespace

std::string probe_local_ip() {
    FileHandle sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (sock.get() < 0) return {};
    sockaddr_in any{};
    any.sin_family = AF_INET;
    if (::bind(sock.get(), reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) return {};
    sockaddr_in route{};
    route.sin_family = AF_INET;
    route.sin_port = htons(80);
    ::inet_pton(AF_INET, "8.8.8.8", &route.sin_addr);
    int rc;
    do {
        rc = ::connect(sock.get(), reinterpret_cast<sockaddr*>(&route), sizeof route);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return {};
    sockaddr_in local{};
    socklen_t len = sizeof local;
    if (::getsockname(sock.get(), reinterpret_cast<sockaddr*>(&local), &len) != 0) return {};
    char text[INET_ADDRSTRLEN] = {};
    if (!::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text)) return {};
    return text;
}

std::filesystem::path save_dir() {
    const char* home_env = std::getenv("HOME");
    if (!home_env || !*home_env) return std::filesystem::path("Downloads") / "Morrowfeld";
    const std::filesystem::path home(home_env);
    if (const char* xdg = std::getenv("XDG_DOWNLOAD_DIR"); xdg && *xdg == '/')
        return std::filesystem::path(xdg) / "Morrowfeld";
    if (auto dir = user_dirs_download(home)) return *dir / "Morrowfeld";
    return home / "Downloads" / "Morrowfeld";
}

commands::PasteResult NodeShell::clip_history_paste(const desktop::node::Control& control, std::uint64_t id) {
    return {commands::paste_to_clipboard(control, id), false, false};
}

void NodeShell::reveal(const std::string& resolved_path) {
    std::fprintf(stderr, "morrowfeld-node: reveal_file %s (no file manager here)\n", resolved_path.c_str());
}

std::optional<std::string> NodeShell::take_pending_send() {
    std::lock_guard lock(mutex_);
    std::optional<std::string> out = std::move(pending_);
    pending_.reset();
    return out;
}

}  // namespace ui::headless
