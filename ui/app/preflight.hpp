// Whether the program can replace itself where it lies, asked by the page before it
// downloads an update. On Linux the "bundle" is the folder of the installed
// executable; it must be writable and on the file system of the temporary folder.
#pragma once

#include <optional>
#include <string>

#include <tl/expected.hpp>

namespace ui::app {

enum class PreflightErrorKind {
    Translocated,     // running from a temporary read-only copy
    ReadOnlyElsewhere,  // on another volume, or not writable
    Io,
};

class PreflightError {
public:
    static PreflightError translocated() { return PreflightError(PreflightErrorKind::Translocated, false, 0); }
    static PreflightError elsewhere(bool disk_image) {
        return PreflightError(PreflightErrorKind::ReadOnlyElsewhere, disk_image, 0);
    }
    static PreflightError io(int err) { return PreflightError(PreflightErrorKind::Io, false, err); }

    PreflightErrorKind kind() const noexcept { return kind_; }
    std::string message() const;

private:
    PreflightError(PreflightErrorKind kind, bool disk_image, int err) : kind_(kind), disk_image_(disk_image), err_(err) {}
    PreflightErrorKind kind_;
    bool disk_image_;
    int err_;
};

// "{description} (os error {n})".
std::string os_error_text(int err);

// The folder the updater replaces: the nearest ancestor of `exe` (itself included)
// whose extension is exactly "app", else `exe` itself; on Linux installations this
// is the executable, whose folder is then checked.
std::string find_bundle(const std::string& exe);

struct PreflightInput {
    std::string exe;                  // the running executable, links not resolved
    std::optional<std::string> tmpdir;  // $TMPDIR when set, whatever its value
};

tl::expected<void, PreflightError> update_preflight(const PreflightInput& in);

// The running executable from /proc/self/exe.
tl::expected<std::string, int> current_exe();

// The inputs of this process.
PreflightInput preflight_input_for_this_process();

}  // namespace ui::app
