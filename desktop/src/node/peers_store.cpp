/*
 * Reads and writes the remembered peer addresses as lines of "id<TAB>address".
 * parse_socket_address accepts only decimal ports up to 65535, with IPv4 bare and IPv6 in
 * brackets. socket_address_text writes that same form, so saved entries parse back. Bad lines are
 * skipped on load, and ids that would break the line format are skipped on save.
 */
#include "node/peers_store.hpp"

#include <asio/ip/address.hpp>

namespace desktop::node {

std::optional<asio::ip::tcp::endpoint> parse_socket_address(std::string_view text) {
    // Splits at the last colon, so the colons inside an IPv6 address stay in the host.
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view host = text.substr(0, colon);
    const std::string_view port_text = text.substr(colon + 1);
    // Five digits at most keeps parse_u64 from overflowing. "65536" passes this check but is
    // rejected by the range check below.
    if (port_text.empty() || port_text.size() > 5) return std::nullopt;
    for (char c : port_text) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    const auto port = base::parse_u64(port_text);
    if (!port || *port > 65535) return std::nullopt;

    const bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
    if (bracketed) host = host.substr(1, host.size() - 2);
    std::error_code ec;
    const auto addr = asio::ip::make_address(std::string(host), ec);
    if (ec) return std::nullopt;
    // IPv6 only in brackets, IPv4 never.
    if (addr.is_v6() != bracketed) return std::nullopt;
    return asio::ip::tcp::endpoint(addr, static_cast<unsigned short>(*port));
}

std::string socket_address_text(const asio::ip::tcp::endpoint& ep) {
    const auto addr = ep.address();
    const std::string host = addr.is_v6() ? "[" + addr.to_string() + "]" : addr.to_string();
    return host + ":" + std::to_string(ep.port());
}

std::map<std::string, asio::ip::tcp::endpoint> parse_peers_lines(std::string_view text) {
    std::map<std::string, asio::ip::tcp::endpoint> entries;
    for (auto raw : base::split_lines(text)) {
        const auto line = base::trim(raw);
        if (line.empty()) continue;
        const auto tab = line.find('\t');
        // The first TAB ends the id. Because the line is trimmed first, the id loses its leading
        // blanks but keeps any blanks before the TAB.
        if (tab == std::string_view::npos) continue;
        const auto addr = parse_socket_address(base::trim(line.substr(tab + 1)));
        if (!addr) continue;
        // A later line for the same id replaces the earlier one.
        entries[std::string(line.substr(0, tab))] = *addr;
    }
    return entries;
}

PeersStore load_peers(const std::filesystem::path& path) {
    PeersStore store{path, {}};
    if (auto text = base::read_text_file(path)) store.entries = parse_peers_lines(*text);
    return store;
}

std::string format_peers(const PeersStore& store) {
    std::string out;
    for (const auto& [id, addr] : store.entries) {
        // A TAB or line feed in the id would break the "id<TAB>address" line when it is read back.
        if (id.find_first_of("\t\n") != std::string::npos) continue;
        out += id;
        out += '\t';
        out += socket_address_text(addr);
        out += '\n';
    }
    return out;
}

tl::expected<void, base::IoError> save_peers(const PeersStore& store) {
    return base::write_replacing(store.path, format_peers(store));
}

}  // namespace desktop::node
