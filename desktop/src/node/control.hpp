// Control: the one handle through which the app shell and the engine's tasks reach
// the engine's state. Copying a Control is cheap (one text copy and a reference
// count per table) and every copy sees the same tables. The tables are reached
// through Control's methods, each one short step on one table; only the steps
// named below hold more than one lock.
//
// Lock order, wherever two or more of these are held at once:
//   addresses -> sessions -> trust -> paused_store   (the peer listing holds all four)
//   sessions -> the transfer inboxes                  (a session ending: `remove_session`)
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
#include <utility>
#include <vector>

#include <asio/ip/tcp.hpp>

#include "crypto/crypto.hpp"
#include "history/history.hpp"
#include "clipboard/clipboard_request.hpp"
#include "base/event.hpp"
#include "base/guarded.hpp"
#include "node/link.hpp"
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

// A trusted device whose session ended by itself (not by the user), kept until it
// has a session again, is paused or is no longer trusted: the run loop dials it
// again on this schedule, and the next session learns from it what the device had.
struct LostPeer {
    LinkClock::time_point lost_at{};
    LinkClock::time_point last_heard{};
    std::int64_t last_heard_unix_ms = 0;  // the same moment, for the page
    unsigned attempts = 0;
    LinkClock::time_point next_due{};
    bool reported_unreachable = false;
    LinkState::Clips clips;
    // When a session with the device registered again; the record is kept a little
    // longer (LOST_SETTLE), so that a session that is replaced at once by a second
    // connection of the same reconnect still learns what the device missed.
    std::optional<LinkClock::time_point> back_at;
};

inline constexpr auto LOST_SETTLE = std::chrono::seconds(3);

enum class SessionAdmission {
    Refused,   // the device keeps its live session; the new connection ends
    First,     // the device had no session
    Replaced,  // the new connection took over from a live one that was not preferred
};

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
    Shared<std::map<std::string, LostPeer>> lost;
    Shared<PausedStore> paused_store;
    Shared<std::set<std::string>> connect_requests;
    std::shared_ptr<history::SharedHistory> history;
    // Empty until the run loop creates the queue; then set once, never cleared.
    Shared<std::optional<clipboard::ClipboardSender>> clipboard_tx;
    // Written by the clipboard thread; read when a lost device comes back.
    std::shared_ptr<clipboard::SharedCurrentClip> current_clip = std::make_shared<clipboard::SharedCurrentClip>();
    std::shared_ptr<transfer::Transfers> transfers;
    // Shared by every copy, made with the handle.
    std::shared_ptr<StopRequest> stop = std::make_shared<StopRequest>();

    // Another handle on the same tables.
    Control clone() const { return *this; }

    // The steps on the tables. None waits; anything taken out of a table is
    // destroyed after its lock is released.

    // Sessions.
    bool has_session(const std::string& peer_id) const;
    // The outbox of the live session with `peer_id`.
    std::optional<base::Outbox> session_outbox(const std::string& peer_id) const;
    // Makes `handle` the session of `peer_id` when the device has none, or when the
    // new connection wins over the live one (`new_connection_wins`: the live one has
    // been silent for `stale_after`, or only the new one is preferred; the live one is
    // woken to end); refuses it otherwise. With `replace_if_unheard_since`, the live
    // session `probed` counts as silent when its link has heard nothing since then.
    SessionAdmission admit_session(const std::string& peer_id, SessionHandle handle,
                                   LinkClock::duration stale_after = LinkClock::duration::max(),
                                   std::optional<LinkClock::time_point> replace_if_unheard_since = std::nullopt,
                                   const LinkState* probed = nullptr) const;
    // The link of the live session with `peer_id`.
    std::shared_ptr<LinkState> session_link(const std::string& peer_id) const;
    // Queues `message` for the live session with `peer_id` alone; false when there is
    // none or its direct queue is full.
    bool send_direct(const std::string& peer_id, SyncMessage message) const;
    // Wakes every live session whose connection leaves from `local` (an address this
    // device no longer has) to end; the ids of those sessions.
    std::vector<std::string> end_sessions_from(const asio::ip::address& local) const;
    // The end of the session whose signal is `shutdown`: when it is still the
    // device's entry, the entry goes, the device's transfer inboxes are dropped and
    // `disconnected` is reported, all under the sessions lock (so a session taking
    // over the device registers after that); true then.
    bool remove_session(const std::string& peer_id, const std::shared_ptr<base::WakeSignal>& shutdown) const;
    // Removes the device's entry and wakes its session to end; false when there is none.
    bool end_session(const std::string& peer_id) const;
    // Wakes every live session to end.
    void end_all_sessions() const;

    // Lost devices. `lose` records a device whose session ended by itself (last
    // heard at `link`'s last frame); `back` answers its record for a session that
    // registered at `now` (marking it back); `settle` forgets the devices that have
    // had a session for LOST_SETTLE and answers the ids of those still without one.
    // Its first dial again is due at `first_dial`.
    void lose(const std::string& peer_id, const LinkState& link, LinkClock::time_point now,
              LinkClock::time_point first_dial) const;
    std::optional<LostPeer> back(const std::string& peer_id, LinkClock::time_point now) const;
    // When the device was last heard from, if it is lost (and not back yet).
    std::optional<std::int64_t> lost_since(const std::string& peer_id) const;

    // The address book.
    std::optional<SocketAddress> address_of(const std::string& device_id) const;
    bool has_address(const std::string& device_id) const;
    // Records (or replaces) the device's address; true when the device is new.
    bool set_address(const std::string& device_id, const SocketAddress& address) const;
    // A copy of every (id, address), taken in one step.
    std::vector<std::pair<std::string, SocketAddress>> known_addresses() const;

    // Devices dialled whatever the order of the ids (paired by a typed address).
    void always_dial(const std::string& device_id) const;
    bool dials_always(const std::string& device_id) const;

    // The user's requests to dial a device at the next chance.
    void request_connect(const std::string& device_id) const;
    // Removes the device's request; true when there was one.
    bool take_connect_request(const std::string& device_id) const;

    // The user's pause, saved to the `paused` file whenever it changes (the file is
    // rewritten under the lock; a failed write is ignored).
    bool is_paused(const std::string& device_id) const;
    void set_paused(const std::string& device_id, bool paused) const;

    // Trust.
    bool trusts(const std::string& device_id) const;
    // The key the device is trusted with.
    std::optional<core::crypto::Key32> trusted_key(const std::string& device_id) const;

    // Hands `message` to every live session once the run loop has made the
    // broadcast; before that it goes nowhere.
    void broadcast(SyncMessage message) const;

    // The hosting code.
    void set_pairing_code(PairingCode code) const;
    void clear_pairing_code() const;
    // One attempt charged to the active code, and that code; none (and the code
    // gone) when it has expired or has no attempt left, or when there is none.
    std::optional<PairingCode> charge_pairing_attempt() const;
    // Removes the active code when it is `charged` (not a code that replaced it)
    // and has no attempt left.
    void retire_spent_pairing_code(const PairingCode& charged) const;
    // Removes the active code when it is `charged`, for an exchange against it that
    // succeeded; false when it is gone or was replaced meanwhile (another exchange
    // against it paired first, or the user cancelled it or made a new one).
    bool spend_pairing_code(const PairingCode& charged) const;
};

// Assembles a Control from the tables start-up has loaded; every other table
// starts empty (history next id 1).
Control make_control(std::string device_id, core::crypto::Identity identity, trust::TrustStore trust,
                     base::EventSender events, PausedStore paused, std::shared_ptr<transfer::Transfers> transfers);

}  // namespace desktop::node
