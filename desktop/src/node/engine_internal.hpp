// Internal to the engine: the state one run of `run_node` shares with the tasks it
// starts, and the steps those tasks are made of.
//
// Ownership: the run loop creates one `Engine` and every connection task, dial
// task and session holds a shared_ptr to it, so the queues' sending ends it holds
// live as long as the last task that uses them. Every task runs on a strand of its
// own (`new_strand`); the two halves of a session share their connection's strand.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <set>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <tl/expected.hpp>

#include "node/admission.hpp"
#include "node/control.hpp"
#include "node/engine.hpp"
#include "node/peers_store.hpp"
#include "transport/secure_stream.hpp"

namespace desktop::node::detail {

// One dial attempt in flight. While it connects it holds up further attempts (the
// connect is bounded); once connected, an attempt whose handshake has run past the
// redial period no longer does: the next attempt takes its place and the old one
// gives up before it would register, so one device's dials never race each other.
struct DialAttempt {
    LinkClock::time_point started;
    bool connected = false;
    std::shared_ptr<std::atomic<bool>> superseded = std::make_shared<std::atomic<bool>>(false);
};

struct Engine {
    Control control;
    EngineLimits limits;
    base::OutboundSender outbound;
    clipboard::ClipboardSender clipboard;
    // Ids with a dial attempt in flight, with when it started; taken after
    // `sessions` when both are held. An attempt older than the redial period no
    // longer holds up the next one, so a connect or handshake that hangs costs
    // only its own socket.
    std::shared_ptr<base::Guarded<std::map<std::string, DialAttempt>>> dialing;
    // Woken when a device is lost or the network changed: the redial loop looks
    // at its schedule at once.
    std::shared_ptr<base::WakeSignal> redial_wake = std::make_shared<base::WakeSignal>();
    // The port this node listens on, told to peers in its Features.
    std::uint16_t port = 0;
    std::shared_ptr<base::Guarded<PeersStore>> peers;
    // Places of accepted connections that are not yet a trusted device's session.
    std::shared_ptr<Admission> admission;
    // The runtime's own executor (not a strand); tasks get strands of it.
    asio::any_io_executor runtime;
};

// A new strand on the io_context behind `ex` (looking through a strand `ex` may be).
asio::any_io_executor new_strand(const asio::any_io_executor& ex);
// The executor under a strand, or `ex` itself.
asio::any_io_executor inner_executor(const asio::any_io_executor& ex);

// One accepted connection: reads the kind byte and runs the responder or a session.
// `place` is the connection's admission place, held until it becomes a session.
asio::awaitable<void> handle_connection(std::shared_ptr<Engine> engine, asio::ip::tcp::socket socket,
                                        Admission::Place place);

// Why a device is dialled: which rules decide whether it is.
enum class DialReason {
    Tick,       // the dial timer or a start-up pass: only the lower id dials (or a device
                // added by address, or one the user asked to connect)
    Announced,  // mDNS announced it: as Tick, and also while a live session to it
                // runs from another address than the announced one
    Redial,     // it was lost: either side dials
};

// Decides whether to dial `id` at `address` and starts the dial task. Short; never waits.
void maybe_dial(const std::shared_ptr<Engine>& engine, const std::string& id, const asio::ip::tcp::endpoint& address,
                DialReason reason = DialReason::Tick);

// `attempt` is the attempt's entry in `dialing`.
asio::awaitable<void> dial_peer(std::shared_ptr<Engine> engine, asio::ip::tcp::endpoint address, std::string id,
                                DialAttempt attempt);

// A peer session over a connection whose kind byte has been exchanged. Runs on the
// socket's strand and returns when the session is over.
// An accepted connection's admission `place` is given back once it is registered.
// A dialled connection's `superseded` (null for an accepted one) says that a later
// attempt took its place: it then ends before it would register.
asio::awaitable<void> run_session(std::shared_ptr<Engine> engine, asio::ip::tcp::socket socket, bool dialed,
                                  Admission::Place place, std::shared_ptr<std::atomic<bool>> superseded);

// The writing task of a session: takes from the broadcast and from the session's
// outbox, broadcast messages ahead of any outbox message not yet being written, and
// writes them as sealed frames until a write fails or the broadcast closes; then
// wakes `shutdown`. `outbox` is a sending end held only so the outbox stays open
// while it runs. Runs on the connection's strand.
// Messages in `direct` go before both; when nothing has been written for
// `ping_interval` a Ping is. `link` (may be null) learns which clips were written.
struct WriterLinks {
    std::shared_ptr<LinkState> link;
    base::Receiver<SyncMessage> direct;
    std::chrono::milliseconds ping_interval{0};  // 0: never pings
};
asio::awaitable<void> session_writer(std::string peer_id, core::transport::SecureWriter writer,
                                     base::OutboundReceiver broadcast, base::OutboxReceiver outbox_rx, base::Outbox outbox,
                                     std::shared_ptr<base::WakeSignal> shutdown, base::EventSender events,
                                     WriterLinks links);
// The same without direct messages, pings or a link. (Not a default argument: g++ 12
// destroys a coroutine's defaulted class-type argument twice.)
asio::awaitable<void> session_writer(std::string peer_id, core::transport::SecureWriter writer,
                                     base::OutboundReceiver broadcast, base::OutboxReceiver outbox_rx, base::Outbox outbox,
                                     std::shared_ptr<base::WakeSignal> shutdown, base::EventSender events);

// The answering side of a pairing connection whose `P` has been read.
asio::awaitable<void> pairing_responder(std::shared_ptr<Engine> engine, asio::ip::tcp::socket socket);

// Records a paired device, reports `paired` and vouches for it to every session.
tl::expected<void, PairingError> record_paired_peer(const Control& control, const std::string& peer_id,
                                                    const core::crypto::Key32& peer_key);

}  // namespace desktop::node::detail
