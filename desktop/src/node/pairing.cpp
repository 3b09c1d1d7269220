// Pairing by a six-digit code: the hosting code, the answering side run by
// connection tasks, and the two joining commands, which run as tasks of their own
// on a strand of the runtime they are awaited on.
#include <array>
#include <cstdio>

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/address.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "crypto/crypto.hpp"
#include "node/dial.hpp"
#include "node/engine_internal.hpp"
#include "node/identity.hpp"
#include "node/peers_store.hpp"
#include "base/text.hpp"
#include "transport/pairing.hpp"

namespace desktop::node {

using asio::ip::tcp;
using asio::experimental::as_tuple;

namespace {

constexpr auto CODE_LIFETIME = std::chrono::seconds(60);
constexpr std::uint32_t ATTEMPTS = 3;
constexpr const char* INCOMING = "(incoming)";

asio::awaitable<tl::expected<void, PairingError>> write_kind(tcp::socket& socket, ConnectionKind kind) {
    const auto byte = static_cast<std::uint8_t>(kind);
    const auto [ec, n] = co_await asio::async_write(socket, asio::buffer(&byte, 1), as_tuple(asio::use_awaitable));
    if (ec) co_return tl::unexpected(PairingError::io(ec));
    co_return tl::expected<void, PairingError>{};
}

// The exchange and the recording, once the socket is connected.
asio::awaitable<tl::expected<std::string, PairingError>> pair_over(const Control& control, tcp::socket socket,
                                                                  std::string code) {
    if (auto written = co_await write_kind(socket, ConnectionKind::Pair); !written) {
        co_return tl::unexpected(written.error());
    }
    auto peer = co_await core::transport::pair_handshake(std::move(socket), std::move(code), *control.identity,
                                                         control.device_id);
    if (!peer) co_return tl::unexpected(PairingError::wrong_code());
    if (auto recorded = detail::record_paired_peer(control, peer->device_id, peer->public_key); !recorded) {
        co_return tl::unexpected(recorded.error());
    }
    co_return peer->device_id;
}

asio::awaitable<tl::expected<void, PairingError>> join_on_strand(Control control, std::string device_id,
                                                                std::string code) {
    const auto address = control.address_of(device_id);
    if (!address) co_return tl::unexpected(PairingError::not_found(std::move(device_id)));
    auto connected = co_await connect_with_timeout(*address, CONNECT_TIMEOUT);
    if (!connected) co_return tl::unexpected(PairingError::unreachable(connected.error()));
    auto paired = co_await pair_over(control, std::move(*connected), std::move(code));
    if (!paired) co_return tl::unexpected(paired.error());
    co_return tl::expected<void, PairingError>{};
}

// The address a typed host text stands for.
asio::awaitable<tl::expected<tcp::endpoint, PairingError>> find_address(const std::string& host,
                                                                       std::uint16_t default_port) {
    if (auto ep = parse_socket_address(host)) co_return *ep;
    std::string bare = host;
    // A bracketed IPv6 address without a port is still an address.
    if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
    std::error_code ec;
    const auto addr = asio::ip::make_address(bare, ec);
    if (!ec) co_return tcp::endpoint(addr, default_port);

    std::string name = host;
    std::string service = std::to_string(default_port);
    if (const auto colon = host.rfind(':'); colon != std::string::npos) {
        name = host.substr(0, colon);
        service = host.substr(colon + 1);
    }
    tcp::resolver resolver(co_await asio::this_coro::executor);
    auto [rec, results] = co_await resolver.async_resolve(name, service, as_tuple(asio::use_awaitable));
    if (rec) co_return tl::unexpected(PairingError::unresolved(host, rec));
    if (results.empty()) co_return tl::unexpected(PairingError::no_address(host));
    co_return results.begin()->endpoint();
}

asio::awaitable<tl::expected<std::string, PairingError>> add_on_strand(Control control, std::string host_text,
                                                                      std::string code) {
    const std::uint16_t default_port = listen_port();
    const std::string host(base::trim(host_text));
    if (host.empty()) co_return tl::unexpected(PairingError::no_host());
    auto address = co_await find_address(host, default_port);
    if (!address) co_return tl::unexpected(address.error());
    auto connected = co_await connect_with_timeout(*address, CONNECT_TIMEOUT);
    if (!connected) {
        co_return tl::unexpected(PairingError::unreachable(connected.error(), socket_address_text(*address)));
    }
    auto paired = co_await pair_over(control, std::move(*connected), std::move(code));
    if (!paired) co_return paired;
    (void)control.set_address(*paired, *address);
    control.always_dial(*paired);
    co_return paired;
}

}  // namespace

std::string host_pairing(const Control& control) {
    std::array<std::uint8_t, 4> raw{};
    core::crypto::random_bytes(raw);
    const std::uint32_t n = (std::uint32_t{raw[0]} << 24) | (std::uint32_t{raw[1]} << 16) |
                            (std::uint32_t{raw[2]} << 8) | std::uint32_t{raw[3]};
    char text[8];
    std::snprintf(text, sizeof text, "%06u", static_cast<unsigned>(n % 1'000'000u));
    PairingCode code{text, std::chrono::steady_clock::now() + CODE_LIFETIME, ATTEMPTS};
    control.set_pairing_code(code);
    return code.code;
}

void cancel_pairing(const Control& control) { control.clear_pairing_code(); }

asio::awaitable<tl::expected<void, PairingError>> join_pairing(Control control, std::string device_id,
                                                             std::string code) {
    const auto strand = detail::new_strand(co_await asio::this_coro::executor);
    co_return co_await asio::co_spawn(strand, join_on_strand(std::move(control), std::move(device_id), std::move(code)),
                                      asio::use_awaitable);
}

asio::awaitable<tl::expected<std::string, PairingError>> add_peer_manual(Control control, std::string host,
                                                                       std::string code) {
    const auto strand = detail::new_strand(co_await asio::this_coro::executor);
    co_return co_await asio::co_spawn(strand, add_on_strand(std::move(control), std::move(host), std::move(code)),
                                      asio::use_awaitable);
}

namespace detail {

asio::awaitable<void> pairing_responder(std::shared_ptr<Engine> engine, tcp::socket socket) {
    const Control& c = engine->control;
    // The attempt is charged when the exchange starts, so parallel connections
    // cannot run more exchanges against one code than it has attempts.
    const auto reserved = c.charge_pairing_attempt();
    if (!reserved) {
        base::emit(c.events, base::event::PairFailed{INCOMING, "no active pairing code"});
        co_return;
    }
    auto peer = co_await core::transport::pair_handshake(std::move(socket), reserved->code, *c.identity, c.device_id,
                                                         engine->limits.pairing);
    if (peer) {
        // A code pairs one device. Of exchanges that ran against it side by side,
        // the ones that end after the first success find it spent and record
        // nothing; so does one whose code the user cancelled or replaced meanwhile.
        if (!c.spend_pairing_code(*reserved)) {
            base::emit(c.events, base::event::PairFailed{INCOMING, "no active pairing code"});
            co_return;
        }
        // On this side a failure to record goes unreported.
        (void)record_paired_peer(c, peer->device_id, peer->public_key);
        co_return;
    }
    // The attempt was charged to the code this exchange guessed at; a code that
    // replaced it meanwhile is not charged again.
    c.retire_spent_pairing_code(*reserved);
    base::emit(c.events, base::event::PairFailed{INCOMING, "wrong code"});
}

tl::expected<void, PairingError> record_paired_peer(const Control& control, const std::string& peer_id,
                                                   const core::crypto::Key32& peer_key) {
    const std::string code = core::crypto::sas_code(control.identity->public_key, peer_key);
    base::PairStatus status = base::PairStatus::NewlyTrusted;
    std::optional<trust::EntryRefusal> refused;
    {
        auto trust = control.trust->lock();
        refused = trust::refuse_entry(*trust, peer_id, peer_key);
        auto it = trust->keys.find(peer_id);
        if (it != trust->keys.end()) status = it->second == peer_key ? base::PairStatus::Known : base::PairStatus::Updated;
        if (!refused && status != base::PairStatus::Known) {
            trust->keys[peer_id] = peer_key;
            // The new key stays trusted in memory even when the file cannot follow.
            if (auto saved = trust::save_trust_store(*trust); !saved) {
                return tl::unexpected(PairingError::not_saved(saved.error()));
            }
        }
    }
    if (refused) {
        auto error = PairingError::refused(peer_id, *refused);
        base::emit(control.events, base::event::Error{error.message()});
        return tl::unexpected(std::move(error));
    }
    base::emit(control.events, base::event::Paired{peer_id, code, status});
    core::message::Peers list;
    list.peers.push_back({peer_id, peer_key});
    // No live session is not an error: the device reaches them with the next trust list.
    control.broadcast(SyncMessage{std::move(list)});
    return {};
}

}  // namespace detail
}  // namespace desktop::node
