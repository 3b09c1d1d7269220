// The running engine: the run loop that listens, dials and accepts, and the pairing
// operations the commands reach it through.
//
// Threads: `run_node` and every task it starts (connection tasks, dial tasks,
// sessions) run on the io_context behind the executor `run_node` is spawned on,
// each task on a strand of its own, so that io_context may be run by any number of
// threads. The clipboard thread is a detached OS thread; discovery runs its own
// threads. `stop_node`, `host_pairing` and `cancel_pairing` may be called from any
// thread; `join_pairing` and `add_peer_manual` are coroutines for any executor of
// that runtime (they move onto a strand of their own).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "clipboard/clipboard.hpp"
#include "discovery/responder.hpp"
#include "node/control.hpp"
#include "node/link.hpp"
#include "node/pairing_error.hpp"

namespace desktop::node {

inline constexpr auto DIAL_INTERVAL = std::chrono::seconds(4);
inline constexpr auto CONNECT_TIMEOUT = std::chrono::seconds(3);
// A peer that connects writes its connection kind at once; a stranger that says
// nothing holds a descriptor for no longer than this.
inline constexpr auto FIRST_BYTE_TIMEOUT = std::chrono::seconds(3);
// Accepted connections that have not yet proved a trusted key (or are pairing): in
// all, and from one address. No honest group comes near either; a flood of silent
// strangers is turned away at the accept instead of taking the descriptors that
// sessions and file transfers need.
inline constexpr std::size_t MAX_UNAUTHENTICATED = 128;
inline constexpr std::size_t MAX_UNAUTHENTICATED_PER_ADDRESS = 8;

// Time limits on what a stranger can make this node wait for before it is known.
struct EngineLimits {
    // The connection-kind byte of an accepted connection.
    std::chrono::steady_clock::duration first_byte = FIRST_BYTE_TIMEOUT;
    // The peer's hello in a session handshake.
    std::chrono::steady_clock::duration hello = std::chrono::seconds(10);
    // After the hello, the peer's first sealed frame: the proof that it holds the
    // key its hello names, without which the connection never becomes a session.
    std::chrono::steady_clock::duration proof = std::chrono::seconds(10);
    // One whole pairing exchange, on the answering side.
    std::chrono::steady_clock::duration pairing = std::chrono::seconds(30);
    // Places for connections not yet known to be a trusted device's; the total is
    // further held to a quarter of the descriptor limit at start.
    std::size_t unauthenticated = MAX_UNAUTHENTICATED;
    std::size_t unauthenticated_per_address = MAX_UNAUTHENTICATED_PER_ADDRESS;
    // The period of the dial timer.
    std::chrono::steady_clock::duration dial_interval = DIAL_INTERVAL;
    // Liveness of sessions and the schedule for dialling a lost device again.
    LinkSettings link;
};

struct NodeOptions {
    bool discovery = true;                            // false: no mDNS at all (peers reached by address)
    std::shared_ptr<clipboard::Clipboard> clipboard;  // the layer the clipboard thread polls (in-memory or X11)
    bool handle_signals = true;                       // SIGINT/SIGTERM end the run loop

    // The mDNS responder; empty: the system's (Avahi).
    core::discovery::ResponderStarter responder;
    // The listening port; empty: `listen_port()` (TALLOWMERE_PORT or 47653).
    std::optional<std::uint16_t> port;
    // Where `peers` lives; empty: the folder of the trust store's file.
    std::filesystem::path data_dir;
    EngineLimits limits;
};

// Runs the node on the executor it is co_spawned on until stop_node() or a signal.
asio::awaitable<void> run_node(Control control, NodeOptions options);
void stop_node(const Control& control);  // wakes the run loop's stop wait (any thread)
// Wakes the shutdown signal of every live session (any thread); each ends and
// reports `disconnected`. With stop_node, this lets the runtime run out of work.
void end_sessions(const Control& control);

// A fresh six-digit code, valid for 60 seconds and 3 failed attempts.
std::string host_pairing(const Control& control);
void cancel_pairing(const Control& control);
// Pairs with a device whose address is in the address book.
asio::awaitable<tl::expected<void, PairingError>> join_pairing(Control control, std::string device_id,
                                                              std::string code);
// Pairs with the device at a typed address; the paired device's id.
asio::awaitable<tl::expected<std::string, PairingError>> add_peer_manual(Control control, std::string host,
                                                                        std::string code);

}  // namespace desktop::node
