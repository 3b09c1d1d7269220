/*
 * Reads and writes the set of paused device ids, one per line. Loading trims each line and drops
 * empty ones, so a file that cannot be read gives an empty set. Saving leaves out ids holding a
 * line feed, because such an id would come back as two ids.
 */
#include "node/paused.hpp"

namespace desktop::node {

std::set<std::string> parse_paused_lines(std::string_view text) {
    std::set<std::string> ids;
    for (auto line : base::split_lines(text)) {
        const auto id = base::trim(line);
        if (!id.empty()) ids.emplace(id);
    }
    return ids;
}

PausedStore load_paused(const std::filesystem::path& path) {
    PausedStore store{path, {}};
    if (auto text = base::read_text_file(path)) store.ids = parse_paused_lines(*text);
    return store;
}

std::string format_paused(const PausedStore& store) {
    std::string out;
    for (const auto& id : store.ids) {
        // An id containing a line feed would split into two ids when the file is read back, so it
        // is skipped.
        if (id.find('\n') != std::string::npos) continue;
        out += id;
        out += '\n';
    }
    return out;
}

tl::expected<void, base::IoError> save_paused(const PausedStore& store) {
    return base::write_replacing(store.path, format_paused(store));
}

}  // namespace desktop::node
