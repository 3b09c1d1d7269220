/*
 * Decides whether the running executable sits in an installed location and, if so, writes an XDG
 * autostart entry for it under the config home. The entry text quotes the path for the Exec key,
 * then escapes that result again as a desktop-file string value. Writing goes to a temporary file
 * that is renamed onto the target, so the entry is either the previous file or the complete new
 * one.
 */
#include "autostart.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace ui::app {

namespace fs = std::filesystem;

bool runs_from_installed_location(const std::string& exe, const std::optional<std::string>& home) {
    // Only the immediate parent directory is compared, so a path in a subfolder such as
    // ~/.local/bin/sub does not count.
    fs::path dir = fs::path(exe).parent_path();
    if (dir == "/usr/bin" || dir == "/usr/local/bin") return true;
    // Paths compare by components; an unset or empty home leaves only the two system directories.
    if (home && !home->empty()) return dir == fs::path(*home) / ".local" / "bin";
    return false;
}

std::string autostart_entry(const std::string& exe) {
    // Exec quoting per the desktop-entry rules: the whole path in double quotes with
    // the four reserved characters escaped.
    std::string quoted = "\"";
    for (char c : exe) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        quoted += c;
    }
    quoted += '"';
    // The second pass doubles each backslash as string-value escaping requires: "$" becomes "\$"
    // after quoting and "\\$" in the file.
    std::string escaped;
    for (char c : quoted) {
        if (c == '\\') escaped += '\\';
        escaped += c;
    }
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Morrowfeld\n"
           "Comment=Clipboard and file sync on the local network\n"
           "Exec=" + escaped + "\n"
           "Terminal=false\n"
           "X-GNOME-Autostart-enabled=true\n";
}

bool enable_autostart_if_installed(const std::string& exe, const std::optional<std::string>& home,
                                   const std::string& config_home) {
    if (!runs_from_installed_location(exe, home)) return false;
    // A newline in the path would end the Exec line and start a new key in the entry.
    if (exe.find('\n') != std::string::npos) return false;
    std::error_code ec;
    fs::path dir = fs::path(config_home) / "autostart";
    // The error is not checked here; if the directory is missing, the stream below fails and the
    // call returns false.
    fs::create_directories(dir, ec);
    fs::path target = dir / "morrowfeld.desktop";
    fs::path tmp = dir / "morrowfeld.desktop.tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << autostart_entry(exe);
        if (!out) return false;
    }
    fs::rename(tmp, target, ec);
    if (ec) {
        fs::remove(tmp, ec);
        return false;
    }
    return true;
}

std::optional<std::string> config_home_dir() {
    if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x == '/') return std::string(x);
    if (const char* h = std::getenv("HOME"); h && *h) return std::string(h) + "/.config";
    return std::nullopt;
}

}  // namespace ui::app
