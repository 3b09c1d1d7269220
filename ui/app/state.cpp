/*
 * Implements the shell's shared-state helpers: a hex key prefix, two mutex-guarded one-value slots
 * and the `--send` argument handling. PendingSend is filled at construction and emptied by its
 * first take. FocusState is overwritten by each store, emptied by take and left intact by peek.
 */
#include "state.hpp"

#include <filesystem>

namespace ui::app {

std::string public_key_prefix(std::span<const std::uint8_t> public_key) {
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out;
    // The loop stops at eight bytes, so a shorter key yields a shorter string: a 3-byte key gives
    // 6 digits, and an empty key gives "".
    for (std::size_t i = 0; i < public_key.size() && i < 8; ++i) {
        out.push_back(HEX[public_key[i] >> 4]);
        out.push_back(HEX[public_key[i] & 0xf]);
    }
    return out;
}

std::optional<std::string> PendingSend::take() {
    std::lock_guard lock(mutex_);
    std::optional<std::string> out = std::move(value_);
    // Moving out of an optional leaves it engaged, so the reset is what makes a second take return
    // none.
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
    static constexpr std::string_view FLAG = "--send";
    static constexpr std::string_view ATTACHED = "--send=";
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == FLAG) {
            // The next argument is taken whatever it holds, even another flag.
            if (i + 1 < args.size()) return args[i + 1];
            return std::nullopt;
        }
        // The attached form may be empty, so "--send=" gives "" and not none.
        if (args[i].starts_with(ATTACHED)) return args[i].substr(ATTACHED.size());
    }
    return std::nullopt;
}

std::string resolve_against(const std::string& path, const std::string& cwd) {
    if (path.empty() || cwd.empty()) return path;
    std::filesystem::path p(path);
    if (p.is_absolute()) return path;
    // The lexical normalisation collapses "..": "../b/c.txt" in "/home/u/docs" becomes
    // "/home/u/b/c.txt" without touching the disk.
    return (std::filesystem::path(cwd) / p).lexically_normal().string();
}

std::vector<std::string> args_from_argv(int argc, char** argv) {
    std::vector<std::string> out;
    out.reserve(static_cast<std::size_t>(argc));
    for (int i = 0; i < argc; ++i) out.emplace_back(argv[i]);
    return out;
}

}  // namespace ui::app
