// Control: the one handle through which the app shell and the engine's tasks reach
// the engine's state. Copying a Control is cheap (one text copy and a reference
// count per table) and every copy sees the same tables.
//
// Lock order, wherever two or more of these are held at once:
//   addresses -> sessions -> trust -> paused_store   (the peer listing holds all four)
//   sessions -> the transfer inboxes                  (a session ending)
//   sessions -> the set of ids being dialled          (deciding to dial)
//   addresses -> the remembered-address store         (start of the run loop)
//   history is always released before clipboard_tx is taken.
// Every other lock is taken alone, for one short step, never across a wait.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include <asio/ip/tcp.hpp>

#include "crypto/crypto.hpp"
#include "history/history.hpp"
#include "clipboard/clipboard_request.hpp"
#include "base/event.hpp"
#include "base/guarded.hpp"
#include "node/paused.hpp"
#include "node/session.hpp"
#include "transfer/transfers.hpp"
#include "trust/trust_store.hpp"

namespace desktop::node {

using SocketAddress = asio::ip::tcp::endpoint;

// The one active hosting code (pairing by six digits).
struct PairingCode {
    std::string code;
    std::chrono::steady_clock::time_point expires_at;
    std::uint32_t attempts_left = 3;
};

// Raised by stop_node from any thread; the run loop's stop wait then ends its loops. It
// stays raised: a node that was told to stop is not started again.
struct StopRequest {
    std::atomic<bool> raised{false};
    base::WakeSignal wake;
};

template <class T>
using Shared = std::shared_ptr<base::Guarded<T>>;

struct Control {
    std::string device_id;
    std::shared_ptr<const core::crypto::Identity> identity;
    Shared<trust::TrustStore> trust;
    Shared<std::map<std::string, SocketAddress>> addresses;
    Shared<std::set<std::string>> dial_always;
    Shared<std::optional<PairingCode>> pairing;
    base::EventSender events;
    // Empty until the run loop creates the queue; then set once, never cleared.
    Shared<std::optional<base::OutboundSender>> outbound;
    Shared<std::map<std::string, SessionHandle>> sessions;
    Shared<PausedStore> paused_store;
    Shared<std::set<std::string>> connect_requests;
    std::shared_ptr<history::SharedHistory> history;
    // Empty until the run loop creates the queue; then set once, never cleared.
    Shared<std::optional<clipboard::ClipboardSender>> clipboard_tx;
    std::shared_ptr<transfer::Transfers> transfers;
    // Shared by every copy, made with the handle.
    std::shared_ptr<StopRequest> stop = std::make_shared<StopRequest>();

    // Another handle on the same tables.
    Control clone() const { return *this; }
};

// Assembles a Control from the tables start-up has loaded; every other table
// starts empty (history next id 1).
Control make_control(std::string device_id, core::crypto::Identity identity, trust::TrustStore trust,
                     base::EventSender events, PausedStore paused, std::shared_ptr<transfer::Transfers> transfers);

}  // namespace desktop::node
