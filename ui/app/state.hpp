// The shell's own shared state: what the page shows about this device, the file
// named on this launch's command line, and the window that was in front when the
// history shortcut fired. Each piece is registered once at start-up and read by
// commands (on the UI thread) and handlers.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "commands/device_info.hpp"

namespace ui::app {

using commands::VERSION;
inline constexpr const char* PRODUCT_NAME = "Morrowfeld";

using commands::DeviceInfo;
using commands::probe_local_ip;

// The first eight bytes of `public_key` as sixteen lower-case hex digits.
std::string public_key_prefix(std::span<const std::uint8_t> public_key);

// The `--send` path of this launch, taken once by the page.
class PendingSend {
public:
    explicit PendingSend(std::optional<std::string> initial = std::nullopt) : value_(std::move(initial)) {}
    std::optional<std::string> take();

private:
    std::mutex mutex_;
    std::optional<std::string> value_;
};

// The X11 window that was active when the history shortcut fired (none when it was
// one of ours). Written by the shortcut handler, taken by the paste command; the
// lock is held for a single store or take.
class FocusState {
public:
    void store(std::optional<unsigned long> window);
    std::optional<unsigned long> take();
    std::optional<unsigned long> peek();

private:
    std::mutex mutex_;
    std::optional<unsigned long> window_;
};

// The path after the first "--send" or "--send=" argument (the program's path is
// the first argument). "--send" as the last argument gives none.
std::optional<std::string> find_send_arg(std::span<const std::string> args);

// A `--send` path handed over by another launch, made absolute against that
// launch's working directory so that this process reads the file that was meant.
// An empty path stays empty (the page ignores it).
std::string resolve_against(const std::string& path, const std::string& cwd);

std::vector<std::string> args_from_argv(int argc, char** argv);

}  // namespace ui::app
