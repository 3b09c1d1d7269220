// The headless node's answers for the commands that need a window, a file manager
// or the shell's own state. There is no window and no file manager: hiding does
// nothing, revealing logs the resolved path, and a paste stops after the clipboard.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "commands/device_info.hpp"
#include "commands/dispatcher.hpp"

namespace ui::headless {

using commands::DeviceInfo;
using commands::probe_local_ip;

// Where received files go: the XDG download folder when one is set (the
// environment, else user-dirs.dirs), else $HOME/Downloads; then "Morrowfeld".
std::filesystem::path save_dir();

class NodeShell final : public commands::Shell {
public:
    NodeShell(DeviceInfo info, std::optional<std::string> pending_send)
        : info_(std::move(info)), pending_(std::move(pending_send)) {}

    commands::Json device_info() override { return info_.to_json(); }
    tl::expected<void, std::string> update_preflight() override { return {}; }
    commands::PasteResult clip_history_paste(const desktop::node::Control& control, std::uint64_t id) override;
    void hide_main() override {}
    void reveal(const std::string& resolved_path) override;
    std::optional<std::string> take_pending_send() override;

private:
    const DeviceInfo info_;
    std::mutex mutex_;  // guards pending_ for one take
    std::optional<std::string> pending_;
};

}  // namespace ui::headless
