// The headless node's command line.
#pragma once

#include <chrono>
#include <optional>
#include <span>
#include <string>

#include <tl/expected.hpp>

namespace ui::headless {

enum class DiscoveryMode { Avahi, None };
// Auto: Wayland data control when WAYLAND_DISPLAY names a compositor that offers it,
// else X11.
enum class PasteboardMode { Memory, X11, Wayland, Auto };
enum class SecretStoreMode { None, Libsecret };

struct Options {
    DiscoveryMode discovery = DiscoveryMode::Avahi;
    PasteboardMode pasteboard = PasteboardMode::Memory;
    SecretStoreMode secret_store = SecretStoreMode::None;
    std::optional<std::string> send;  // the pending send `take_pending_send` answers
    bool help = false;
    // Shorter liveness and redial periods, for tests of a network that fails:
    // `--ping-ms=N` pings every N ms and gives a silent peer up after 4·N;
    // `--redial-ms=N` dials a lost device again at most every N ms (first after N/10).
    std::optional<std::chrono::milliseconds> ping_interval;
    std::optional<std::chrono::milliseconds> redial_interval;
};

extern const char* const USAGE;

// `args` without the program's path. The first `--send` / `--send=` wins, as on the
// desktop program; an unknown flag or value is an error naming it.
tl::expected<Options, std::string> parse_options(std::span<const std::string> args);

}  // namespace ui::headless
