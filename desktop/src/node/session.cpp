// A peer session: handshake, the trust and pause checks, registration in Control's
// `sessions`, then a read loop and a writer over the two halves of the connection.
//
// Tasks, all on the connection's strand: the session itself (reading and
// dispatching), its writer, and a watcher that waits on the session's `shutdown`
// signal and closes the connection when it is woken. The watcher is the only task
// that waits on that signal, so a wake is never taken by a wait that was given up.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <iostream>
#include <utility>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "node/dial.hpp"
#include "node/engine_internal.hpp"
#include "node/trust_sync.hpp"
#include "transport/hello.hpp"
#include "transport/secure_stream.hpp"

namespace desktop::node::detail {

using asio::ip::tcp;
using core::message::Clip;
using core::message::NotTrusted;
using core::message::Peers;
using core::transport::SecureReader;
using core::transport::SecureWriter;
using core::transport::TransportErrorKind;

namespace {

// How long a refused peer is given to read the not-trusted notice before the
// connection is dropped under it.
constexpr auto kNoticeLinger = std::chrono::seconds(2);

void set_socket_options(tcp::socket& socket) {
    const int fd = socket.native_handle();
    const int on = 1;
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    // Keepalive: the first of these that fails skips the rest.
    const int idle = 15;
    const int interval = 5;
    if (::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0) return;
    if (::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) != 0) return;
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
}

// Starts `task` on the current strand; emitting on the returned signal aborts it.
// The completion handler keeps the signal alive until the task has ended.
template <class Awaitable>
std::shared_ptr<asio::cancellation_signal> spawn_abortable(const asio::any_io_executor& ex, Awaitable task,
                                                           const char* what) {
    auto signal = std::make_shared<asio::cancellation_signal>();
    asio::co_spawn(ex, std::move(task),
                   asio::bind_cancellation_slot(signal->slot(), [signal, what](std::exception_ptr e) {
                       if (!e) return;
                       try {
                           std::rethrow_exception(e);
                       } catch (const asio::system_error& err) {
                           if (err.code() != asio::error::operation_aborted) {
                               std::cerr << what << " ended: " << err.what() << "\n";
                           }
                       } catch (const asio::multiple_exceptions&) {
                           // Both branches of an aborted writer were cancelled.
                       } catch (const std::exception& err) {
                           std::cerr << what << " ended: " << err.what() << "\n";
                       }
                   }));
    return signal;
}

void abort(const std::shared_ptr<asio::cancellation_signal>& signal) {
    signal->emit(asio::cancellation_type::terminal);
}

// Reads and drops whatever the refused peer still sends, until it hangs up or the
// linger time is over.
asio::awaitable<void> linger(core::transport::SecureStream& stream) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, kNoticeLinger);
    auto drain = [&stream]() -> asio::awaitable<void> {
        for (;;) {
            auto got = co_await stream.recv();
            if (!got && got.error().kind() != TransportErrorKind::Frame) co_return;
        }
    };
    co_await (drain() || timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable)));
}

asio::awaitable<void> watch_shutdown(std::shared_ptr<WakeSignal> shutdown, std::shared_ptr<bool> fired,
                                     std::shared_ptr<SecureReader> reader) {
    co_await shutdown->wait();
    *fired = true;
    reader->close();
}

// Moves broadcast messages into the session's own outbox, so the writer has a
// single queue to drain. A peer never gets its own clip back.
asio::awaitable<void> feed_broadcast(std::string peer_id, OutboundReceiver& broadcast, const Outbox& outbox) {
    for (;;) {
        auto message = co_await broadcast.receive();
        if (!message) co_return;  // no sender left
        if (const auto* clip = std::get_if<Clip>(&*message); clip && clip->origin == peer_id) continue;
        if (!co_await outbox.send(std::move(*message))) co_return;
    }
}

asio::awaitable<void> drain_outbox(SecureWriter& writer, OutboxReceiver& outbox, const EventSender& events) {
    for (;;) {
        auto message = co_await outbox.receive();
        if (!message) co_return;
        auto sent = co_await writer.send(*message);
        if (sent) continue;
        // Refused before anything was written: the connection is still usable, so
        // only this message is lost.
        const auto& err = sent.error();
        if (err.kind() == TransportErrorKind::FrameTooLarge) {
            const bool is_clip = std::holds_alternative<Clip>(*message);
            emit(events, event::Error{std::string(is_clip ? "clip" : "message") + " too large to send: " +
                                      std::to_string(err.length()) + " bytes"});
            continue;
        }
        if (err.kind() == TransportErrorKind::Frame) {
            emit(events, event::Error{"message could not be encoded: " + err.message()});
            continue;
        }
        co_return;
    }
}

asio::awaitable<void> session_writer(std::string peer_id, SecureWriter writer, OutboundReceiver broadcast,
                                     OutboxReceiver outbox_rx, Outbox outbox, std::shared_ptr<WakeSignal> shutdown,
                                     EventSender events) {
    using namespace asio::experimental::awaitable_operators;
    co_await (feed_broadcast(peer_id, broadcast, outbox) || drain_outbox(writer, outbox_rx, events));
    shutdown->notify();
}

bool is_unknown_tag(const core::transport::TransportError& err) {
    if (err.kind() != TransportErrorKind::Frame || !err.frame_error()) return false;
    const auto kind = err.frame_error()->kind();
    return kind == core::message::FrameErrorKind::UnknownMessageTag ||
           kind == core::message::FrameErrorKind::UnknownFileMessageTag;
}

}  // namespace

asio::awaitable<void> run_session(std::shared_ptr<Engine> engine, tcp::socket socket, bool dialed) {
    const Control& c = engine->control;
    set_socket_options(socket);

    auto shaken = co_await core::transport::handshake(std::move(socket), *c.identity, c.device_id, engine->limits.hello);
    if (!shaken) {
        emit(c.events, event::Error{"handshake failed: " + shaken.error().message()});
        co_return;
    }
    const std::string peer_id = shaken->peer.device_id;
    const auto peer_key = shaken->peer.public_key;
    auto& stream = shaken->stream;

    bool trusted = false;
    {
        auto trust = c.trust->lock();
        auto it = trust->keys.find(peer_id);
        trusted = it != trust->keys.end() && it->second == peer_key;
    }
    if (!trusted) {
        // Named, not a temporary inside the co_await: g++ 12 destroys such
        // temporaries twice.
        const SyncMessage notice{NotTrusted{c.device_id}};
        (void)co_await stream.send(notice);
        emit(c.events, event::TrustConflict{peer_id});
        co_await linger(stream);
        co_return;
    }
    if (c.paused_store->lock()->ids.count(peer_id) != 0) co_return;

    // Registration, under one hold of the sessions lock.
    auto shutdown = std::make_shared<WakeSignal>();
    auto [outbox, outbox_rx] = make_outbox();
    const bool s = id_sorts_lower(c.device_id, peer_id) != dialed;
    bool first = false;
    {
        auto sessions = c.sessions->lock();
        auto it = sessions->find(peer_id);
        if (it != sessions->end()) {
            if (s || it->second.preferred) co_return;
            auto replaced = std::exchange(it->second, SessionHandle{shutdown, outbox, true});
            replaced.shutdown->notify();
        } else {
            sessions->emplace(peer_id, SessionHandle{shutdown, outbox, !s});
            first = true;
        }
    }
    if (first) {
        emit(c.events, event::Paired{peer_id, core::crypto::sas_code(c.identity->public_key, peer_key),
                                     PairStatus::Known});
    }

    // A failed send here shows up in the read loop.
    if (auto list = trust_list(*c.trust)) {
        const SyncMessage message{std::move(*list)};
        (void)co_await stream.send(message);
    }
    if (engine->hooks.resume_jobs) engine->hooks.resume_jobs(*c.transfers, peer_id, outbox);

    auto [reader_half, writer_half] = std::move(stream).split();
    auto reader = std::make_shared<SecureReader>(std::move(reader_half));
    const auto ex = co_await asio::this_coro::executor;
    auto writer = spawn_abortable(ex,
                                  session_writer(peer_id, std::move(writer_half), engine->outbound.subscribe(),
                                                 std::move(outbox_rx), outbox, shutdown, c.events),
                                  "session writer");
    auto fired = std::make_shared<bool>(false);
    auto watcher = spawn_abortable(ex, watch_shutdown(shutdown, fired, reader), "session watcher");

    try {
        for (;;) {
            if (*fired) break;
            auto got = co_await reader->recv();
            if (*fired) break;
            if (!got) {
                if (is_unknown_tag(got.error())) continue;
                break;
            }
            bool keep_going = true;
            std::visit(
                [&](auto& m) {
                    using M = std::decay_t<decltype(m)>;
                    if constexpr (std::is_same_v<M, Clip>) {
                        keep_going = engine->clipboard.try_send(ClipboardRequest{ClipboardRequest::Apply{std::move(m)}})
                                         .has_value();
                    } else if constexpr (std::is_same_v<M, Peers>) {
                        merge_vouched_peers(c.device_id, *c.trust, c.events, engine->outbound, m);
                    } else if constexpr (std::is_same_v<M, NotTrusted>) {
                        emit(c.events, event::TrustConflict{m.device_id});
                        keep_going = false;
                    }
                },
                *got);
            if (!keep_going) break;
            if (auto* file = std::get_if<core::filetransfer::FileMessage>(&*got)) {
                if (auto* offer = std::get_if<core::filetransfer::Offer>(file)) {
                    if (engine->hooks.handle_offer) engine->hooks.handle_offer(*c.transfers, peer_id, *offer, outbox);
                    continue;
                }
                auto inbox = c.transfers->inbox_for(core::filetransfer::transfer_id(*file), peer_id);
                // A closed inbox drops the message: its transfer has ended.
                if (inbox) (void)co_await inbox->send(std::move(*file));
            }
        }
    } catch (const std::exception& err) {
        std::cerr << "session with '" << peer_id << "' ended: " << err.what() << "\n";
    }

    abort(writer);
    abort(watcher);
    reader->close();
    {
        auto sessions = c.sessions->lock();
        auto it = sessions->find(peer_id);
        if (it != sessions->end() && it->second.shutdown == shutdown) {
            sessions->erase(it);
            c.transfers->drop_peer_inboxes(peer_id);
            emit(c.events, event::Disconnected{peer_id});
        }
    }
}

}  // namespace desktop::node::detail
