// The remembered addresses of peers that this device dialled successfully, kept in
// the `peers` file so the run loop can dial them after a restart. Shared, behind
// its own lock (taken after Control's `addresses` when both are held).
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <asio/ip/tcp.hpp>
#include <tl/expected.hpp>

#include "base/text.hpp"

namespace desktop::node {

inline constexpr const char* PEERS_FILE = "peers";

struct PeersStore {
    std::filesystem::path path;
    std::map<std::string, asio::ip::tcp::endpoint> entries;
};

// An IPv4 address and port ("192.168.1.20:47653") or an IPv6 address in brackets
// and a port ("[fe80::1]:47653"); the port is plain decimal.
std::optional<asio::ip::tcp::endpoint> parse_socket_address(std::string_view text);
std::string socket_address_text(const asio::ip::tcp::endpoint& ep);

// Unreadable means empty; lines without a TAB or a parsable address are skipped.
PeersStore load_peers(const std::filesystem::path& path);
std::map<std::string, asio::ip::tcp::endpoint> parse_peers_lines(std::string_view text);
// "id\taddress\n" per entry; ids holding a TAB or a line feed are left out.
std::string format_peers(const PeersStore& store);
tl::expected<void, base::IoError> save_peers(const PeersStore& store);

}  // namespace desktop::node
