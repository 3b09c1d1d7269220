// The devices the user paused, kept in the `paused` file so a pause survives
// restarts. Held in Control's `paused_store` behind one lock; the file is
// rewritten while that lock is held.
#pragma once

#include <filesystem>
#include <set>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "base/text.hpp"

namespace desktop::node {

inline constexpr const char* PAUSED_FILE = "paused";

struct PausedStore {
    std::filesystem::path path;
    std::set<std::string> ids;
};

// Missing, unreadable or non-UTF-8 files give an empty set; lines are trimmed and
// empty ones skipped.
PausedStore load_paused(const std::filesystem::path& path);
std::set<std::string> parse_paused_lines(std::string_view text);
// One id per line; an id holding a line feed is left out.
std::string format_paused(const PausedStore& store);
// Written through "paused.tmp"; every caller ignores the result.
tl::expected<void, base::IoError> save_paused(const PausedStore& store);

}  // namespace desktop::node
