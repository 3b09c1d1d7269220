// The run loop: creates the engine's queues, starts the clipboard thread and
// discovery, listens, and then runs three loops side by side (accepting
// connections, taking discovered devices, the dial timer), raced against the stop
// request, until it is told to stop. The run loop and its loops share one strand of
// their own; every connection and dial task they start gets another strand of the
// same runtime.
#include <iostream>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/read.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "clipboard/clipboard_thread.hpp"
#include "crypto/crypto.hpp"
#include "discovery/discovery.hpp"
#include "node/dial.hpp"
#include "node/engine_internal.hpp"
#include "node/identity.hpp"
#include "node/netlink.hpp"
#include "node/peers_store.hpp"

namespace desktop::node {

using asio::ip::tcp;
using asio::experimental::as_tuple;

namespace {

constexpr int BACKLOG = 128;
// After an accept that failed (out of descriptors, say), the listener is left alone
// this long so the accept loop does not spin.
constexpr auto ACCEPT_BACKOFF = std::chrono::milliseconds(100);

void log_task_end(const char* what, std::exception_ptr e) {
    if (!e) return;
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& err) {
        std::cerr << what << " ended: " << err.what() << "\n";
    }
}

// Turns the interrupt signal into a stop request. It runs as its own task rather than
// as a branch of the loop's race: a signal wait that completes while another branch
// wins would consume the signal and lose it, whereas the stop request is sticky.
// A failed wait (no handler could be installed) stops the loop as the signal would;
// cancelling the set when the loop ends lets the task finish quietly.
asio::awaitable<void> watch_signals(std::shared_ptr<asio::signal_set> signals, std::shared_ptr<StopRequest> stop) {
    auto [ec, signo] = co_await signals->async_wait(as_tuple(asio::use_awaitable));
    (void)signo;
    if (ec == asio::error::operation_aborted) co_return;
    stop->raised.store(true);
    stop->wake.notify();
}

void start_clipboard_thread(const Control& control, const NodeOptions& options, const base::OutboundSender& outbound,
                            clipboard::ClipboardReceiver requests) {
    clipboard::ClipboardContext context{control.device_id, control.events, outbound, control.history, control.current_clip};
    std::thread([clip = options.clipboard, requests = std::move(requests), context = std::move(context)]() mutable {
        if (clip) {
            clipboard::run_clipboard_thread(clip.get(), clipboard::ClipboardError(clipboard::ClipboardErrorKind::Unavailable),
                                            std::move(requests), std::move(context));
        } else {
            clipboard::clipboard_thread(std::move(requests), std::move(context));
        }
    }).detach();
}

std::string fingerprint(const core::crypto::Key32& key) {
    return core::crypto::to_hex(core::crypto::ByteView(key.data(), 8));
}

void dial_pass(const std::shared_ptr<detail::Engine>& engine) {
    for (const auto& [id, address] : engine->control.known_addresses()) detail::maybe_dial(engine, id, address);
}

// The loops below run side by side on the run loop's strand; each owns what it waits
// on. Cancelling them is how the run loop stops them, and the only way the accept
// and dial-timer loops end.

// Takes connections. Past the admission caps a stranger's connection is closed at
// once, before it holds anything but the accept.
asio::awaitable<void> accept_loop(tcp::acceptor acceptor, std::shared_ptr<detail::Engine> engine) {
    asio::steady_timer backoff(co_await asio::this_coro::executor);
    for (;;) {
        const auto conn_strand = detail::new_strand(engine->runtime);
        auto [ec, socket] = co_await acceptor.async_accept(conn_strand, as_tuple(asio::use_awaitable));
        if (ec == asio::error::operation_aborted) co_return;
        if (ec) {
            backoff.expires_after(ACCEPT_BACKOFF);
            const auto [waited] = co_await backoff.async_wait(as_tuple(asio::use_awaitable));
            if (waited) co_return;
            continue;
        }
        auto from = socket.remote_endpoint(ec);
        if (ec) continue;
        auto place = engine->admission->admit(from.address());
        if (!place) continue;
        asio::co_spawn(conn_strand, detail::handle_connection(engine, std::move(socket), std::move(*place)),
                       [](std::exception_ptr e) { log_task_end("connection task", e); });
    }
}

// Takes discovered devices; a node without discovery has no queue and nothing to do
// here.
asio::awaitable<void> discovery_loop(std::optional<core::discovery::DiscoveryQueue> found,
                                     std::shared_ptr<detail::Engine> engine) {
    if (!found) co_return;
    const Control& control = engine->control;
    for (;;) {
        bool ready = false;
        try {
            ready = co_await found->wait();
        } catch (const std::system_error& e) {
            // A cancelled wait is how this loop is told to end, not a failure.
            if (e.code() == asio::error::operation_aborted) co_return;
            throw;
        }
        // Browsing has stopped; the responder browses again by itself when its
        // daemon comes back, so the other loops go on with what they have.
        if (!ready) co_return;
        auto peer = found->try_next();
        if (!peer) continue;
        if (control.set_address(peer->device_id, peer->addr)) {
            base::emit(control.events, base::event::Discovered{peer->device_id});
        }
        // A lost device announcing itself (back from sleep, or at a new address) is
        // dialled at once, whichever side it is.
        if (control.lost_since(peer->device_id)) {
            detail::maybe_dial(engine, peer->device_id, peer->addr, detail::DialReason::Redial);
        } else {
            detail::maybe_dial(engine, peer->device_id, peer->addr, detail::DialReason::Announced);
        }
    }
}

// Dials every known address on each tick, the first due at once. Ticks are due at
// fixed times, so ticks that fell behind come back to back rather than being skipped.
asio::awaitable<void> dial_timer_loop(std::shared_ptr<detail::Engine> engine) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (auto due = std::chrono::steady_clock::now();; due += engine->limits.dial_interval) {
        timer.expires_at(due);
        const auto [ec] = co_await timer.async_wait(as_tuple(asio::use_awaitable));
        if (ec) co_return;
        dial_pass(engine);
    }
}

// Dials lost devices on their schedule (either side dials; see LinkSettings),
// reports those lost for long as unreachable, and forgets those that have a
// session again, are paused or are no longer trusted. Woken early when a device is
// lost or the network changed.
asio::awaitable<void> redial_loop(std::shared_ptr<detail::Engine> engine) {
    using namespace asio::experimental::awaitable_operators;
    const Control& c = engine->control;
    const auto& s = engine->limits.link;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        const auto now = LinkClock::now();
        auto next = now + std::chrono::seconds(1);
        // Which lost devices have a session, are paused or no longer trusted: read
        // outside the lost table's lock, which is never held with another.
        std::vector<std::string> ids;
        {
            auto lost = c.lost->lock();
            for (const auto& [id, entry] : *lost) ids.push_back(id);
        }
        std::set<std::string> connected, dropped;
        for (const auto& id : ids) {
            if (!c.trusts(id) || c.is_paused(id)) dropped.insert(id);
            else if (c.has_session(id)) connected.insert(id);
        }
        std::vector<std::pair<std::string, SocketAddress>> due;
        std::vector<std::pair<std::string, std::int64_t>> unreachable;
        {
            auto lost = c.lost->lock();
            for (auto it = lost->begin(); it != lost->end();) {
                auto& [id, entry] = *it;
                if (dropped.count(id) || (connected.count(id) && entry.back_at && now - *entry.back_at >= LOST_SETTLE)) {
                    it = lost->erase(it);
                    continue;
                }
                if (connected.count(id)) {
                    ++it;
                    continue;
                }
                // A session that came back and went again: lost as before.
                entry.back_at.reset();
                if (entry.next_due <= now) {
                    due.emplace_back(id, SocketAddress{});
                    ++entry.attempts;
                    entry.next_due = now + redial_delay(s, entry.attempts, now - entry.lost_at);
                }
                if (!entry.reported_unreachable && now - entry.lost_at >= s.unreachable_after) {
                    entry.reported_unreachable = true;
                    unreachable.emplace_back(id, entry.last_heard_unix_ms);
                }
                next = std::min(next, entry.next_due);
                ++it;
            }
        }
        for (auto& [id, address] : due) {
            if (auto known = c.address_of(id)) detail::maybe_dial(engine, id, *known, detail::DialReason::Redial);
        }
        for (auto& [id, since] : unreachable) base::emit(c.events, base::event::Unreachable{id, since});
        timer.expires_at(next);
        try {
            auto woke = co_await (timer.async_wait(as_tuple(asio::use_awaitable)) || engine->redial_wake->wait());
            if (woke.index() == 0 && std::get<0>(std::get<0>(woke)) == asio::error::operation_aborted) co_return;
        } catch (const std::system_error& e) {
            // A cancelled wait is how this loop is told to end, not a failure.
            if (e.code() == asio::error::operation_aborted) co_return;
            throw;
        }
    }
}

// Follows the machine's addresses: sessions leaving from an address that went away
// end (and are dialled again from the addresses left), and any change makes every
// lost device due at once.
asio::awaitable<void> network_loop(std::shared_ptr<detail::Engine> engine) {
    const Control& c = engine->control;
    // Named, not a temporary inside the co_await (g++ 12 would destroy it twice).
    std::function<void(const std::vector<NetChange>&)> on_changes = [engine, &c](const std::vector<NetChange>& changes) {
        for (const auto& change : changes) {
            if (change.kind == NetChange::Kind::AddressRemoved) {
                for (const auto& id : c.end_sessions_from(change.address)) {
                    std::cerr << "address " << change.address.to_string() << " went away: ending the session with '"
                              << id << "'\n";
                }
            }
        }
        {
            const auto now = LinkClock::now();
            auto lost = c.lost->lock();
            for (auto& [id, entry] : *lost) entry.next_due = now;
        }
        engine->redial_wake->notify();
    };
    auto watching = watch_network(std::move(on_changes));
    co_await std::move(watching);
}

// Ends once stop_node (or the signal watcher) has raised the request.
asio::awaitable<void> wait_stop(StopRequest& stop) {
    while (!stop.raised.load()) co_await stop.wake.wait();
}

asio::awaitable<void> run_loop(Control control, NodeOptions options) {
    const auto strand = co_await asio::this_coro::executor;
    const auto runtime = detail::inner_executor(strand);
    const std::uint16_t port = options.port.value_or(listen_port());

    auto outbound = base::make_outbound();
    // Never read: it keeps the broadcast from ever having no receiver, and holds no
    // clip back from being let go once the sessions have taken it.
    auto keep_open = outbound.keep_open();
    *control.outbound->lock() = outbound;

    auto [clipboard_tx, clipboard_rx] = clipboard::make_clipboard_queue();
    *control.clipboard_tx->lock() = clipboard_tx;
    control.transfers->set_runtime(runtime);
    start_clipboard_thread(control, options, outbound, std::move(clipboard_rx));

    std::optional<core::discovery::Discovery> discovery;
    std::optional<core::discovery::DiscoveryQueue> found;
    if (options.discovery) {
        auto started = options.responder ? core::discovery::Discovery::start(control.device_id, port, options.responder)
                                         : core::discovery::Discovery::start(control.device_id, port);
        if (started) {
            discovery.emplace(std::move(started->first));
            found.emplace(std::move(started->second));
        } else {
            // Without mDNS the node still listens and dials the addresses it knows.
            base::emit(control.events, base::event::Error{"mdns: " + started.error().message()});
        }
    }

    tcp::acceptor acceptor(strand);
    std::error_code ec;
    acceptor.open(tcp::v4(), ec);
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(tcp::endpoint(asio::ip::address_v4::any(), port), ec);
    if (!ec) acceptor.listen(BACKLOG, ec);
    if (ec) {
        std::cerr << "listen on port " << port << ": " << io_error_text(ec) << "\n";
        co_return;
    }

    base::emit(control.events, base::event::Listening{control.device_id, fingerprint(control.identity->public_key), port});

    auto engine = std::make_shared<detail::Engine>();
    engine->control = control;
    engine->limits = options.limits;
    engine->outbound = outbound;
    engine->clipboard = clipboard_tx;
    engine->dialing = std::make_shared<base::Guarded<std::map<std::string, detail::DialAttempt>>>();
    engine->port = port;
    engine->runtime = runtime;
    {
        auto places = options.limits.unauthenticated;
        if (auto fds = descriptor_limit()) places = unauthenticated_places(places, *fds);
        engine->admission = std::make_shared<Admission>(places, options.limits.unauthenticated_per_address);
    }

    std::filesystem::path data_dir = options.data_dir;
    if (data_dir.empty()) data_dir = control.trust->lock()->path.parent_path();
    engine->peers = std::make_shared<base::Guarded<PeersStore>>(load_peers(data_dir / PEERS_FILE));
    {
        auto addresses = control.addresses->lock();
        auto peers = engine->peers->lock();
        for (const auto& [id, address] : peers->entries) addresses->emplace(id, address);
    }
    dial_pass(engine);

    std::shared_ptr<asio::signal_set> signals;
    bool no_signal_handler = false;
    if (options.handle_signals) {
        signals = std::make_shared<asio::signal_set>(strand);
        signals->add(SIGINT, ec);
        if (!ec) signals->add(SIGTERM, ec);
        // A signal wait that cannot be set up counts as the signal itself.
        no_signal_handler = static_cast<bool>(ec);
        if (!no_signal_handler) {
            asio::co_spawn(strand, watch_signals(signals, control.stop), asio::detached);
        }
    }

    // The stop request ends the race; the loops are cancelled, and the race returns
    // once every one of them has ended.
    if (!control.stop->raised.load() && !no_signal_handler) {
        using namespace asio::experimental::awaitable_operators;
        // The loops are made before the co_await: g++ 12 destroys the argument
        // temporaries of coroutine calls made inside one twice (here: the engine's
        // shared_ptr, freeing it under its tasks).
        auto accepting = accept_loop(std::move(acceptor), engine);
        auto discovering = discovery_loop(std::move(found), engine);
        auto ticking = dial_timer_loop(engine);
        auto redialling = redial_loop(engine);
        auto following = network_loop(engine);
        auto stopping = wait_stop(*control.stop);
        co_await ((std::move(accepting) && std::move(discovering) && std::move(ticking) && std::move(redialling) &&
                   std::move(following)) ||
                  std::move(stopping));
    }
    if (signals) signals->cancel();
    // Everything the loop owns goes with this frame; tasks already started keep
    // their own handles, and Control keeps the two queue senders.
}

}  // namespace

asio::awaitable<void> run_node(Control control, NodeOptions options) {
    const auto strand = detail::new_strand(co_await asio::this_coro::executor);
    co_await asio::co_spawn(strand, run_loop(std::move(control), std::move(options)), asio::use_awaitable);
}

void stop_node(const Control& control) {
    control.stop->raised.store(true);
    control.stop->wake.notify();
}

void end_sessions(const Control& control) { control.end_all_sessions(); }

namespace detail {

asio::awaitable<void> handle_connection(std::shared_ptr<Engine> engine, tcp::socket socket,
                                        Admission::Place place) {
    using namespace asio::experimental::awaitable_operators;
    std::uint8_t kind = 0;
    asio::steady_timer timer(co_await asio::this_coro::executor, engine->limits.first_byte);
    auto raced = co_await (asio::async_read(socket, asio::buffer(&kind, 1), as_tuple(asio::use_awaitable)) ||
                           timer.async_wait(as_tuple(asio::use_awaitable)));
    if (raced.index() != 0) co_return;  // silent too long
    const auto [ec, n] = std::get<0>(raced);
    if (ec || n != 1) co_return;
    switch (static_cast<ConnectionKind>(kind)) {
    case ConnectionKind::Pair:
        // A pairing exchange keeps its place to the end: it never becomes a session.
        co_await pairing_responder(std::move(engine), std::move(socket));
        break;
    case ConnectionKind::Session:
    {
        // Made before it is awaited (g++ 12; see dial.cpp).
        auto session = run_session(std::move(engine), std::move(socket), false, std::move(place), nullptr);
        co_await std::move(session);
    }
        break;
    default:
        break;  // not ours: the socket closes with this frame
    }
}

}  // namespace detail
}  // namespace desktop::node
