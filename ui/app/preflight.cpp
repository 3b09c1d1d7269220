/*
 * Decides before an update whether the running executable can be replaced where it lies.
 * Translocated copies are refused by their path text alone. Otherwise the bundle and the temporary
 * folder must be on one file system, and the bundle's folder must be writable. stat failures come
 * back as Io errors carrying errno.
 */
#include "preflight.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace ui::app {

namespace {

// Copies valid sequences and replaces each byte that cannot start one with U+FFFD, then moves on
// one byte; "a\xC3(" becomes "a", U+FFFD, "(" because the lead byte lacks its continuation.
std::string lossy_utf8(const std::string& in) {
    std::string out;
    std::size_t i = 0;
    auto cont = [&](std::size_t k) { return k < in.size() && (static_cast<unsigned char>(in[k]) & 0xC0) == 0x80; };
    while (i < in.size()) {
        auto c = static_cast<unsigned char>(in[i]);
        std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        bool ok = len > 0;
        for (std::size_t k = 1; ok && k < len; ++k) ok = cont(i + k);
        // Lead bytes 0xC0 and 0xC1 could only encode values below 0x80, so two-byte sequences
        // starting with them are rejected.
        if (ok && len == 2 && c < 0xC2) ok = false;
        if (ok) {
            out.append(in, i, len);
            i += len;
        } else {
            out += "\xEF\xBF\xBD";
            ++i;
        }
    }
    return out;
}

bool has_app_extension(const std::filesystem::path& p) {
    std::string name = p.filename().string();
    std::size_t dot = name.rfind('.');
    // A leading dot marks a hidden name, not an extension, so ".app" alone does not count; the
    // comparison is case-sensitive.
    if (dot == std::string::npos || dot == 0) return false;
    return name.substr(dot + 1) == "app";
}

}  // namespace

std::string os_error_text(int err) { return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"; }

std::string PreflightError::message() const {
    switch (kind_) {
        case PreflightErrorKind::Translocated:
            return "Morrowfeld is running from a temporary read-only copy (macOS quarantine). Drag it into your "
                   "Applications folder, then reopen it from there and update.";
        case PreflightErrorKind::ReadOnlyElsewhere:
            return std::string("Morrowfeld is running ") +
                   (disk_image_ ? "from a mounted disk image" : "from a read-only location") +
                   ", so it can't replace itself when updating. Drag Morrowfeld into your Applications folder, eject "
                   "the installer, then open it from Applications and update again.";
        case PreflightErrorKind::Io:
            return os_error_text(err_);
    }
    return {};
}

std::string find_bundle(const std::string& exe) {
    std::filesystem::path p(exe);
    for (std::filesystem::path cur = p; !cur.empty(); cur = cur.parent_path()) {
        if (has_app_extension(cur)) return cur.string();
        // At the root the parent equals the path, so the loop would never end without this;
        // relative paths end when the parent becomes empty.
        if (cur == cur.parent_path()) break;
    }
    return exe;
}

tl::expected<void, PreflightError> update_preflight(const PreflightInput& in) {
    std::string bundle = find_bundle(in.exe);
    std::string text = lossy_utf8(bundle);
    // Checked on the path text before any file is touched, so a translocated path that does not
    // exist is still refused as such.
    if (text.find("/AppTranslocation/") != std::string::npos) return tl::unexpected(PreflightError::translocated());

    struct stat bst{};
    if (::stat(bundle.c_str(), &bst) != 0) return tl::unexpected(PreflightError::io(errno));

    std::string tmp = in.tmpdir ? *in.tmpdir : std::string("/tmp");
    struct stat tst{};
    if (::stat(tmp.c_str(), &tst) != 0) return tl::unexpected(PreflightError::io(errno));

    bool disk_image = text.starts_with("/Volumes/");
    // Differing st_dev values mean the bundle and the temporary folder lie on different file
    // systems.
    if (bst.st_dev != tst.st_dev) return tl::unexpected(PreflightError::elsewhere(disk_image));

    // Replacing a plain executable means writing a sibling and renaming it over the
    // old one, so its folder must take new files.
    std::filesystem::path folder = std::filesystem::path(bundle).parent_path();
    // A bare relative name has an empty parent, meaning the current directory.
    if (folder.empty()) folder = ".";
    if (::access(folder.c_str(), W_OK) != 0) return tl::unexpected(PreflightError::elsewhere(disk_image));
    return {};
}

tl::expected<std::string, int> current_exe() {
    char buf[PATH_MAX];
    // readlink adds no terminating NUL, so its returned length bounds the string.
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n < 0) return tl::unexpected(errno);
    return std::string(buf, static_cast<std::size_t>(n));
}

PreflightInput preflight_input_for_this_process() {
    PreflightInput in;
    // A failed lookup leaves exe empty, which the bundle's stat then reports as an Io error.
    if (auto exe = current_exe()) in.exe = *exe;
    if (const char* t = std::getenv("TMPDIR")) in.tmpdir = std::string(t);
    return in;
}

}  // namespace ui::app
