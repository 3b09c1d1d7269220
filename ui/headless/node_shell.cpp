/*
 * Works out where received files go from HOME, XDG_DOWNLOAD_DIR and the XDG user-dirs file, and
 * gives NodeShell its stateful answers: a clip-history paste that only writes the clipboard, a
 * reveal that logs to stderr, and a pending send handed out once under the mutex.
 */
#include "node_shell.hpp"

#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace ui::headless {

namespace {

// "$HOME/x" and "/abs" forms of a user-dirs.dirs value; anything else is ignored.
std::optional<std::filesystem::path> user_dirs_download(const std::filesystem::path& home) {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    std::filesystem::path file =
        (config && *config ? std::filesystem::path(config) : home / ".config") / "user-dirs.dirs";
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        const std::string key = "XDG_DOWNLOAD_DIR=\"";
        // Takes only lines of the form XDG_DOWNLOAD_DIR="..."; for example
        // XDG_DOWNLOAD_DIR="$HOME/Dl" gives home/Dl, while an empty or relative value matches
        // neither branch and the search goes on.
        if (line.rfind(key, 0) != 0 || line.size() < key.size() + 1 || line.back() != '"') continue;
        std::string value = line.substr(key.size(), line.size() - key.size() - 1);
        if (value.rfind("$HOME/", 0) == 0) return home / value.substr(6);
        if (!value.empty() && value[0] == '/') return std::filesystem::path(value);
    }
    return std::nullopt;
}

}  // namespace

std::filesystem::path save_dir() {
    const char* home_env = std::getenv("HOME");
    // Without HOME the result is a relative path.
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
    // Moving out of an optional leaves it engaged, so the reset is what makes a second call return
    // nothing.
    std::optional<std::string> out = std::move(pending_);
    pending_.reset();
    return out;
}

}  // namespace ui::headless
