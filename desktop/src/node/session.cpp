// A peer session: handshake, the trust and pause checks, registration in Control's
// `sessions`, then a read loop and a writer over the two halves of the connection.
//
// Tasks, all on the connection's strand: the session itself (opening and
// dispatching), a reader that keeps sealed frames ahead of it, its writer
// (sealing one frame ahead of the connection, broadcast messages before the
// outbox's, and writing), and a watcher that waits
// on the session's `shutdown` signal and closes the connection when it is woken. The
// watcher is the only task that waits on that signal, so a wake is never taken by a
// wait that was given up. File messages whose inbox is full are held (boundedly)
// while the session reads on, so that a clip never waits behind a busy transfer's
// disk. Large frames (file chunks) are sealed and opened on the
// cipher pool while the previous frame is on the wire: one thread doing both held
// a transfer back.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <deque>
#include <iostream>
#include <optional>
#include <utility>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "node/dial.hpp"
#include "node/engine_internal.hpp"
#include "base/offload.hpp"
#include "message/image_parts.hpp"
#include "node/trust_sync.hpp"
#include "transfer/activity.hpp"
#include "transfer/receive.hpp"
#include "transfer/send.hpp"
#include "transport/hello.hpp"
#include "transport/secure_stream.hpp"
#include "wire/frame_error.hpp"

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
constexpr auto NOTICE_LINGER = std::chrono::seconds(2);

// The peer's first frame is its trust list (or a not-trusted notice), and it comes
// before the peer has proved anything: a frame larger than this is not one an honest
// peer sends first, and an impostor must not make this side hold more. A trust list
// of thousands of devices with long names fits.
constexpr std::size_t MAX_PROOF_FRAME = 1u << 20;

// Bytes the kernel may hold for a session socket that it has not sent yet. Enough
// to keep loopback and gigabit links busy between two writes; small enough that a
// clip is not held behind much more than the frame being written.
constexpr std::size_t UNSENT_BACKLOG = 256u << 10;

// Frames above this are opened or sealed off the strand; smaller ones (clips, file
// control messages) are not worth the trip to another thread.
constexpr std::size_t ASIDE_ABOVE = 64u << 10;

// File messages the read loop holds, in arrival order, while the inbox of the first
// of them is full; reading goes on meanwhile, so a clip that comes after them is
// not kept waiting by a disk write. Past these bounds reading stops until the first
// is delivered, and the peer is slowed down through the connection as before. One
// message is always taken, however large, so a frame of any size still passes.
constexpr std::size_t HELD_BYTES = 8u << 20;
constexpr std::size_t HELD_MESSAGES = 64;

// Large frames are sealed and opened on the cipher pool (base/offload.hpp): threads
// of their own, so that the ciphers neither hold a runtime thread, which must stay
// free to notice socket readiness (with the ciphers on the runtime a session's
// writes resumed late and a transfer ran well below the connection's speed), nor
// wait behind a file being hashed on the blocking pool.

using core::transport::TransportError;
using SealedFrame = tl::expected<core::transport::Bytes, TransportError>;
using Opened = tl::expected<SyncMessage, TransportError>;

void set_socket_options(tcp::socket& socket, const LinkSettings& link) {
    const int fd = socket.native_handle();
    const int on = 1;
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    // A writer of file chunks would otherwise fill the whole send buffer (several
    // MiB once the kernel has grown it), and a clip written after them waits until
    // the peer has read all of that.
    const int unsent = static_cast<int>(UNSENT_BACKLOG);
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &unsent, sizeof unsent);
    set_liveness_options(fd, link);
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

// Drops whatever the refused peer still sends, until it hangs up or the linger time
// is over. The bytes are discarded unread, so a stranger sending a frame as large as
// frames go costs a small buffer and no more.
asio::awaitable<void> linger(core::transport::SecureStream& stream) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, NOTICE_LINGER);
    co_await (stream.discard() || timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable)));
}

asio::awaitable<void> watch_shutdown(std::shared_ptr<base::WakeSignal> shutdown, std::shared_ptr<bool> fired,
                                     std::shared_ptr<SecureReader> reader) {
    co_await shutdown->wait();
    *fired = true;
    reader->close();
}

// Big enough to be worth sealing on another thread: a file chunk or a piece of an
// image of some size.
bool seal_aside(const SyncMessage& m) {
    if (const auto* ext = std::get_if<core::message::Extension>(&m)) {
        const auto* part = std::get_if<core::message::ImagePart>(ext);
        return part && part->length > ASIDE_ABOVE;
    }
    const auto* file = std::get_if<core::filetransfer::FileMessage>(&m);
    const auto* chunk = file ? std::get_if<core::filetransfer::Chunk>(file) : nullptr;
    return chunk && chunk->data.size() > ASIDE_ABOVE;
}

// Whether the message, sealed, fits in one frame.
bool fits_one_frame(const SyncMessage& m) {
    core::message::Bytes head;
    auto tail = core::message::encode_split(m, head);
    // One that cannot be encoded is left to the sealer to report.
    return !tail || head.size() + tail->size() + core::crypto::SEAL_OVERHEAD <= core::transport::MAX_FRAME;
}

using SealResult = tl::expected<void, TransportError>;
using Frame = core::transport::Bytes;

// One message sealed into a frame. A message refused before anything was written
// costs only itself: it is reported and nothing comes back.
asio::awaitable<std::optional<Frame>> seal_one(SecureWriter& writer, SyncMessage message, const base::EventSender& events) {
    const bool is_clip = std::holds_alternative<Clip>(message);
    auto buffer = writer.take_buffer();
    SealResult sealed;
    if (seal_aside(message)) {
        // Runs on the cipher pool; gives the buffer back with the result.
        auto seal = [&writer, message = std::move(message), out = std::move(buffer)]() mutable {
            auto sealed = writer.seal(message, out);
            // A chunk's data buffer goes back for a send task's next read.
            if (auto* file = std::get_if<core::filetransfer::FileMessage>(&message)) {
                core::filetransfer::recycle_chunk_data(*file);
            }
            return std::pair<SealResult, Frame>{std::move(sealed), std::move(out)};
        };
        auto result = co_await base::run_on(base::cipher_pool(), std::move(seal));
        sealed = std::move(result.first);
        buffer = std::move(result.second);
    } else {
        sealed = writer.seal(message, buffer);
    }
    if (sealed) co_return std::optional<Frame>{std::move(buffer)};
    writer.recycle(std::move(buffer));
    const auto& err = sealed.error();
    if (err.kind() == TransportErrorKind::FrameTooLarge) {
        base::emit(events, base::event::Error{std::string(is_clip ? "clip" : "message") + " too large to send: " +
                                  std::to_string(err.length()) + " bytes"});
    } else {
        base::emit(events, base::event::Error{"message could not be encoded: " + err.message()});
    }
    co_return std::nullopt;
}

// The two lanes between sealing and writing: broadcast messages (clips, trust
// lists) and the outbox's (file transfers). The writer always empties the first
// before it takes from the second, so a clip waits only for the frame already
// being written, never for file chunks sealed or queued before it.
struct Lanes {
    base::Sender<Frame> urgent_tx;
    base::Receiver<Frame> urgent_rx;
    base::Sender<Frame> bulk_tx;
    base::Receiver<Frame> bulk_rx;
};

Lanes make_lanes() {
    // One sealed chunk waits while another is written and a third is sealed.
    auto [urgent_tx, urgent_rx] = base::make_channel<Frame>(1);
    auto [bulk_tx, bulk_rx] = base::make_channel<Frame>(1);
    return Lanes{std::move(urgent_tx), std::move(urgent_rx), std::move(bulk_tx), std::move(bulk_rx)};
}

// Seals from the three sources: this peer's direct messages first, then the
// broadcast whenever it has a message, then the outbox. An outbox frame is only
// sealed ahead while the bulk lane has room for it, so the sealer never waits on
// the bulk lane while a broadcast message is there. A peer never gets its own clip
// back. When nothing has been sealed for the ping interval, a Ping is. An image clip
// too large for one frame goes to a peer that takes pieces as `ImagePart`s, one
// sealed per turn after the direct and broadcast messages and before the outbox;
// a clip sealed meanwhile replaces it.
class Sealer {
public:
    Sealer(std::string peer_id, SecureWriter& writer, base::OutboundReceiver& broadcast, base::OutboxReceiver& outbox,
           base::Sender<Frame>& urgent, base::Sender<Frame>& bulk, const base::EventSender& events, WriterLinks& links,
           const asio::any_io_executor& ex)
        : peer_id_(std::move(peer_id)), writer_(writer), broadcast_(broadcast), outbox_(outbox), urgent_(urgent),
          bulk_(bulk), events_(events), links_(links), ping_timer_(ex) {
        auto [never_tx, never_rx] = base::make_channel<SyncMessage>(1);
        never_tx_ = std::move(never_tx);
        never_rx_ = std::move(never_rx);
        direct_ = links_.direct ? &links_.direct : &never_rx_;
    }

    asio::awaitable<void> run() {
        for (;;) {
            auto mine = direct_->try_receive();
            if (mine) {
                if (!co_await send_urgent(std::move(*mine))) co_return;
                continue;
            }
            // A closed direct queue (the session's entry is gone) only stops being a source.
            if (mine.error() == base::ReceiveError::Closed) direct_ = &never_rx_;
            auto message = broadcast_.try_receive();
            if (message) {
                if (const auto* clip = std::get_if<Clip>(&*message); clip && clip->origin == peer_id_) continue;
                if (!co_await send_urgent(std::move(*message))) co_return;
                continue;
            }
            if (message.error() == base::ReceiveError::Closed) co_return;  // no sender left
            if (image_) {
                if (!co_await send_image_part()) co_return;
                continue;
            }
            if (held_) {
                if (bulk_.has_room()) {
                    if (!bulk_.try_send(std::move(*held_))) co_return;
                    held_.reset();
                    continue;
                }
                if (!co_await wait_any(false)) co_return;
                continue;
            }
            auto queued = outbox_.try_receive();
            if (queued) {
                held_ = co_await seal_one(writer_, std::move(*queued), events_);
                last_sealed_ = LinkClock::now();
                continue;
            }
            if (queued.error() == base::ReceiveError::Closed) co_return;
            if (!co_await wait_any(true)) co_return;
        }
    }

private:
    // Seals one urgent message and queues it; false once the lane is gone.
    asio::awaitable<bool> send_urgent(SyncMessage message) {
        if (const auto* clip = std::get_if<Clip>(&message)) {
            image_.reset();
            const auto* image = std::get_if<core::message::ImageContent>(&clip->content);
            if (image && core::message::can_send_in_parts(*image) && !fits_one_frame(message)) {
                start_image(*clip, *image);
                co_return true;
            }
        }
        std::optional<core::message::Digest> digest;
        if (const auto* clip = std::get_if<Clip>(&message); clip && links_.link) digest = clip->digest();
        auto frame = co_await seal_one(writer_, std::move(message), events_);
        last_sealed_ = LinkClock::now();
        if (!frame) co_return true;
        if (digest) links_.link->wrote_clip(*digest, last_sealed_);
        co_return co_await urgent_.send(std::move(*frame));
    }

    // An image clip too large for one frame: sent in pieces to a peer that takes
    // them, and to any other not at all, with an error that says so.
    void start_image(const Clip& clip, const core::message::ImageContent& image) {
        if (!links_.link || !links_.link->peer_has(core::message::feature::IMAGE_PARTS)) {
            const auto rgba = core::message::parse_rgba(image.data);
            base::emit(events_, base::event::Error{
                                    "image of " + std::to_string(rgba->width) + "×" + std::to_string(rgba->height) +
                                    " (" + std::to_string(image.data.size()) + " bytes) not sent to '" + peer_id_ +
                                    "': larger than one frame (" + std::to_string(core::transport::MAX_FRAME) +
                                    " bytes), and that device takes no larger image"});
            return;
        }
        image_ = OutgoingImage{clip, clip.digest(), next_image_id_++, 0};
    }

    // Seals the image's next piece and queues it; false once the lane is gone.
    asio::awaitable<bool> send_image_part() {
        const auto& content = std::get<core::message::ImageContent>(image_->clip.content);
        auto part = core::message::image_part(content, image_->id, image_->offset);
        image_->offset += part.length;
        const bool last = part.length == 0 || image_->offset + 8 >= content.data.size();
        auto frame = co_await seal_one(writer_, SyncMessage{core::message::Extension{std::move(part)}}, events_);
        last_sealed_ = LinkClock::now();
        if (!frame) {
            image_.reset();
            co_return true;
        }
        if (last) {
            if (links_.link) links_.link->wrote_clip(image_->digest, last_sealed_);
            image_.reset();
        }
        co_return co_await urgent_.send(std::move(*frame));
    }

    asio::awaitable<void> second_source(bool outbox_too) {
        if (outbox_too) {
            co_await outbox_.ready();
        } else {
            co_await bulk_.room();
        }
    }

    // Waits for any source (with `outbox_too`, else for room in the bulk lane) or
    // the next ping, and sends the ping when it is due; false once the lane is gone.
    asio::awaitable<bool> wait_any(bool outbox_too) {
        using namespace asio::experimental::awaitable_operators;
        if (links_.ping_interval.count() <= 0) {
            co_await (broadcast_.ready() || second_source(outbox_too) || direct_->ready());
            co_return true;
        }
        const auto due = last_sealed_ + links_.ping_interval;
        ping_timer_.expires_at(due);
        auto woke = co_await (broadcast_.ready() || second_source(outbox_too) || direct_->ready() ||
                              ping_timer_.async_wait(asio::experimental::as_tuple(asio::use_awaitable)));
        if (woke.index() == 3 && LinkClock::now() >= due) {
            co_return co_await send_urgent(SyncMessage{core::message::Extension{core::message::Ping{}}});
        }
        co_return true;
    }

    std::string peer_id_;
    SecureWriter& writer_;
    base::OutboundReceiver& broadcast_;
    base::OutboxReceiver& outbox_;
    base::Sender<Frame>& urgent_;
    base::Sender<Frame>& bulk_;
    const base::EventSender& events_;
    WriterLinks& links_;
    asio::steady_timer ping_timer_;
    // Stands in for a missing or closed direct queue: never ready, since its
    // sender lives as long as the sealer.
    base::Sender<SyncMessage> never_tx_;
    base::Receiver<SyncMessage> never_rx_;
    base::Receiver<SyncMessage>* direct_;
    std::optional<Frame> held_;  // a sealed outbox frame waiting for room in the bulk lane
    // The image clip being sent in pieces; it shares the clip's bytes.
    struct OutgoingImage {
        Clip clip;
        core::message::Digest digest;
        std::uint32_t id;
        std::uint64_t offset;  // of the next piece, in the pixels
    };
    std::optional<OutgoingImage> image_;
    std::uint32_t next_image_id_ = 1;
    LinkClock::time_point last_sealed_ = LinkClock::now();
};

asio::awaitable<void> seal_sources(std::string peer_id, SecureWriter& writer, base::OutboundReceiver& broadcast,
                                   base::OutboxReceiver& outbox, base::Sender<Frame>& urgent, base::Sender<Frame>& bulk,
                                   const base::EventSender& events, WriterLinks& links) {
    // The executor is taken first: g++ 12 mishandles a co_await among a
    // constructor's arguments.
    const auto ex = co_await asio::this_coro::executor;
    Sealer sealer(std::move(peer_id), writer, broadcast, outbox, urgent, bulk, events, links, ex);
    co_await sealer.run();
}

// Ends when the connection fails or no more frames will come.
asio::awaitable<void> write_lanes(SecureWriter& writer, base::Receiver<Frame>& urgent, base::Receiver<Frame>& bulk,
                                  LinkState* link) {
    using namespace asio::experimental::awaitable_operators;
    for (;;) {
        auto frame = urgent.try_receive();
        if (!frame && frame.error() == base::ReceiveError::Empty) frame = bulk.try_receive();
        if (!frame) {
            if (frame.error() == base::ReceiveError::Closed) co_return;
            co_await (urgent.ready() || bulk.ready());
            continue;
        }
        auto written = co_await writer.write_sealed(*frame);
        writer.recycle(std::move(*frame));
        if (!written) {
            if (link && is_network_failure(written.error().os_error())) link->mark_failed();
            co_return;
        }
    }
}

}  // namespace

asio::awaitable<void> session_writer(std::string peer_id, SecureWriter writer, base::OutboundReceiver broadcast,
                                     base::OutboxReceiver outbox_rx, base::Outbox outbox, std::shared_ptr<base::WakeSignal> shutdown,
                                     base::EventSender events, WriterLinks links) {
    using namespace asio::experimental::awaitable_operators;
    auto lanes = make_lanes();
    co_await (seal_sources(peer_id, writer, broadcast, outbox_rx, lanes.urgent_tx, lanes.bulk_tx, events, links) ||
              write_lanes(writer, lanes.urgent_rx, lanes.bulk_rx, links.link.get()));
    // `outbox` only kept the queue open for the writer's whole life.
    (void)outbox;
    shutdown->notify();
}

asio::awaitable<void> session_writer(std::string peer_id, SecureWriter writer, base::OutboundReceiver broadcast,
                                     base::OutboxReceiver outbox_rx, base::Outbox outbox, std::shared_ptr<base::WakeSignal> shutdown,
                                     base::EventSender events) {
    return session_writer(std::move(peer_id), std::move(writer), std::move(broadcast), std::move(outbox_rx),
                          std::move(outbox), std::move(shutdown), std::move(events), WriterLinks{});
}

namespace {

// Passes on the first read error, then ends.
asio::awaitable<void> read_ahead(std::shared_ptr<SecureReader> reader, base::Sender<SealedFrame> frames,
                                 std::shared_ptr<LinkState> link) {
    for (;;) {
        link->reading(LinkClock::now());
        auto frame = co_await reader->read_sealed();
        // A read that failed or was cancelled heard nothing from the peer.
        const bool failed = !frame;
        if (!failed) link->heard(LinkClock::now());
        if (!co_await frames.send(std::move(frame)) || failed) co_return;
    }
}

asio::awaitable<Opened> open_frame(std::shared_ptr<SecureReader> reader, core::transport::Bytes frame) {
    if (frame.size() <= ASIDE_ABOVE) {
        auto opened = reader->open(frame);
        reader->recycle(std::move(frame));
        co_return opened;
    }
    // Runs on the cipher pool; gives the frame's buffer back with the result.
    auto open = [reader, frame = std::move(frame)]() mutable {
        auto opened = reader->open_in_place(frame);
        return std::pair<Opened, core::transport::Bytes>{std::move(opened), std::move(frame)};
    };
    auto result = co_await base::run_on(base::cipher_pool(), std::move(open));
    reader->recycle(std::move(result.second));
    co_return std::move(result.first);
}

// Two large frames opened one after the other in one trip to the cipher pool: on a
// busy machine the trip there and back costs as much as opening a chunk.
asio::awaitable<std::pair<Opened, Opened>> open_two(std::shared_ptr<SecureReader> reader, core::transport::Bytes first,
                                                    core::transport::Bytes second) {
    struct Both {
        Opened first;
        Opened second;
        core::transport::Bytes first_frame;
        core::transport::Bytes second_frame;
    };
    // One open at a time, as the reader requires: the second starts when the first is done.
    auto open = [reader, first = std::move(first), second = std::move(second)]() mutable {
        auto a = reader->open(first);
        auto b = reader->open(second);
        return Both{std::move(a), std::move(b), std::move(first), std::move(second)};
    };
    auto both = co_await base::run_on(base::cipher_pool(), std::move(open));
    reader->recycle(std::move(both.first_frame));
    reader->recycle(std::move(both.second_frame));
    co_return std::pair<Opened, Opened>{std::move(both.first), std::move(both.second)};
}

using core::filetransfer::FileMessage;

// What a held message counts against HELD_BYTES: its data, plus a little for the rest.
std::size_t held_cost(const FileMessage& m) {
    const auto* chunk = std::get_if<core::filetransfer::Chunk>(&m);
    return 64 + (chunk ? chunk->data.size() : 0);
}

// File messages on their way to transfer inboxes, kept in the order they came.
// Owned by the read loop. An offer waits its turn too, so that it never overtakes
// the last messages of an earlier transfer under the same id. The inbox is looked
// up as each message is delivered, so no clone of its sending end outlives one
// delivery and a removed entry still closes its inbox at once.
class HeldFiles {
public:
    bool full() const { return !queue_.empty() && (bytes_ >= HELD_BYTES || queue_.size() >= HELD_MESSAGES); }

    void hold(FileMessage m) {
        bytes_ += held_cost(m);
        queue_.push_back(std::move(m));
    }

    // Delivers from the front while there is room; answers the inbox that holds
    // the rest back, if any (full, or closed: has_room does not tell them apart).
    // With `room_came` the first message is sent even so, once the caller has seen
    // that inbox's room wait end: it waits only if another session took the room
    // meanwhile, and a closed inbox drops it, as a message whose transfer is gone
    // is dropped.
    asio::awaitable<std::optional<transfer::Inbox>> deliver(transfer::Transfers& transfers, const std::string& peer,
                                                             const base::Outbox& outbox, bool room_came) {
        while (!queue_.empty()) {
            auto& front = queue_.front();
            if (const auto* offer = std::get_if<core::filetransfer::Offer>(&front)) {
                transfer::handle_offer(transfers, peer, *offer, outbox);
                pop();
                continue;
            }
            auto inbox = transfers.inbox_for(core::filetransfer::transfer_id(front), peer);
            if (inbox && !std::exchange(room_came, false) && !inbox->has_room()) co_return inbox;
            auto m = pop();
            if (inbox) (void)co_await inbox->send(std::move(m));
        }
        co_return std::nullopt;
    }

    // Delivers everything, waiting for room as it has to.
    asio::awaitable<void> flush(transfer::Transfers& transfers, const std::string& peer, const base::Outbox& outbox) {
        bool room_came = false;
        while (auto blocked = co_await deliver(transfers, peer, outbox, room_came)) {
            co_await blocked->room();
            room_came = true;
        }
    }

private:
    FileMessage pop() {
        auto m = std::move(queue_.front());
        queue_.pop_front();
        bytes_ -= held_cost(m);
        return m;
    }

    std::deque<FileMessage> queue_;
    std::size_t bytes_ = 0;
};

bool is_unknown_tag(const core::transport::TransportError& err) {
    if (err.kind() != TransportErrorKind::Frame || !err.frame_error()) return false;
    const auto kind = err.frame_error()->kind();
    return kind == core::wire::FrameErrorKind::UnknownMessageTag ||
           kind == core::wire::FrameErrorKind::UnknownFileMessageTag ||
           kind == core::wire::FrameErrorKind::UnknownExtensionTag;
}

// The peer's first sealed frame, read within `limit`: a message, or the unknown-tag
// error of a frame that opened under the session key but holds a tag this side does
// not know. Anything else (silence, a frame that does not open, one too large to be
// a first frame, a malformed message, the connection ending) is none.
asio::awaitable<std::optional<Opened>> read_proof(core::transport::SecureStream& stream,
                                                  std::chrono::steady_clock::duration limit) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    auto raced = co_await (stream.recv(MAX_PROOF_FRAME) ||
                           timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable)));
    if (raced.index() != 0) co_return std::nullopt;
    auto& got = std::get<0>(raced);
    if (!got && !is_unknown_tag(got.error())) co_return std::nullopt;
    co_return std::move(got);
}

// What this node understands, announced to every peer after the trust list.
constexpr std::uint64_t OUR_FEATURES =
    core::message::feature::LIVENESS | core::message::feature::CLIP_AGE | core::message::feature::IMAGE_PARTS |
    core::message::feature::TRANSFER_HASH_AT_END;

// How long a session that a new proven connection from its device suspects is
// given to show it still hears the peer (a Ping with `answer` goes out on it).
constexpr auto PROBE_WINDOW = std::chrono::milliseconds(2000);
constexpr auto PROBE_STEP = std::chrono::milliseconds(50);

// Ends the session (through `shutdown`) once a peer that pings has been silent for
// `dead_after`, by this side's reader and by the kernel's count alike (a frame
// arriving slowly over a slow link is not silence). A peer that never announced
// pings is left to the socket's own limits.
asio::awaitable<void> watch_liveness(std::shared_ptr<LinkState> link, int fd, std::shared_ptr<bool> fired,
                                     std::shared_ptr<base::WakeSignal> shutdown, LinkSettings settings,
                                     std::string peer_id) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    const auto step = std::clamp<std::chrono::milliseconds>(settings.dead_after / 8, std::chrono::milliseconds(50),
                                                            std::chrono::milliseconds(1000));
    for (;;) {
        timer.expires_after(step);
        const auto [ec] = co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
        if (ec || *fired) co_return;
        if (!link->peer_has(core::message::feature::LIVENESS)) continue;
        if (!link->silent_for(LinkClock::now(), settings.dead_after)) continue;
        // `fired` is read on this strand, where the watcher closes the socket, so the
        // descriptor is still this connection's.
        const auto quiet = kernel_quiet(fd);
        if (quiet && *quiet < settings.dead_after) continue;
        std::cerr << "session with '" << peer_id << "': nothing heard for "
                  << std::chrono::duration_cast<std::chrono::milliseconds>(settings.dead_after).count()
                  << " ms, ending it\n";
        link->mark_failed();
        shutdown->notify();
        co_return;
    }
}

// Registers the session, or settles which of two connections from the device is
// kept. A live session that is not obviously silent but whose peer pings is asked
// to show it still hears the peer: if nothing comes on it within the probe window,
// the new connection takes over, so a device that came back on a new address does
// not wait for the old connection to time out.
asio::awaitable<SessionAdmission> register_session(const Engine& engine, const std::string& peer_id,
                                                   const SessionHandle& handle) {
    const Control& c = engine.control;
    const auto stale = engine.limits.link.stale_after();
    auto admission = c.admit_session(peer_id, handle, stale);
    if (admission != SessionAdmission::Refused) co_return admission;
    auto live = c.session_link(peer_id);
    if (!live || !live->peer_has(core::message::feature::LIVENESS)) co_return admission;
    const auto asked = LinkClock::now();
    if (!c.send_direct(peer_id, SyncMessage{core::message::Extension{core::message::Ping{true}}})) co_return admission;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    // A fixed window, not one tied to the ping period: a busy peer answers late, and
    // a session that is really silent is found so at each step.
    while (LinkClock::now() - asked < PROBE_WINDOW) {
        timer.expires_after(PROBE_STEP);
        const auto [ec] = co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
        if (ec) co_return admission;
        auto now_live = c.session_link(peer_id);
        if (now_live != live) break;  // that session ended, or another took its place
        if (live->last_heard() > asked) co_return admission;
        if (live->silent_for(LinkClock::now(), stale)) break;
    }
    const auto second = c.admit_session(peer_id, handle, stale, asked, live.get());
    if (second == SessionAdmission::Replaced) handle.link->mark_took_over();
    co_return second;
}

// A trusted device whose session ended by itself is remembered as lost and dialled
// again; one the user paused or stopped trusting is not.
void note_lost(Engine& engine, const std::string& peer_id, const LinkState& link) {
    const Control& c = engine.control;
    if (!c.trusts(peer_id) || c.is_paused(peer_id)) return;
    const auto now = LinkClock::now();
    c.lose(peer_id, link, now, now + redial_delay(engine.limits.link, 0, {}));
    if (auto since = c.lost_since(peer_id)) base::emit(c.events, base::event::Reconnecting{peer_id, *since});
    engine.redial_wake->notify();
}

// How long after a clip was written to a peer that peer must have been heard from
// for the clip to count as delivered.
constexpr auto DELIVERED_MARGIN = std::chrono::seconds(1);
// How long a device that came back is given to announce its features before it is
// taken for one that speaks only the base vocabulary.
constexpr auto FEATURES_WAIT = std::chrono::milliseconds(1500);

// The clip this device copied while the session with `peer_id` was down or dying,
// sent to it once it is back. Only a clip that arose here (received clips are never
// relayed), that did not come from the peer and that the peer is not known to have
// had. A peer of this program is told the clip's age and keeps the newer of its own
// and this one; a peer that speaks only the base vocabulary is sent it only when it
// was copied after the peer was last heard from, since it cannot tell which is newer.
void send_missed_clip(const Engine& engine, const std::string& peer_id, const LostPeer& lost, bool tells_age) {
    const Control& c = engine.control;
    std::optional<clipboard::CurrentClip> current;
    {
        auto slot = c.current_clip->lock();
        current = *slot;
    }
    if (!current || current->clip.origin != c.device_id) return;
    const auto digest = current->clip.digest();
    if (lost.clips.received == digest) return;
    if (lost.clips.written == digest && lost.clips.written_at + DELIVERED_MARGIN <= lost.last_heard) return;
    if (!tells_age && current->at <= lost.last_heard) return;
    if (tells_age) {
        const auto age = std::chrono::duration_cast<std::chrono::milliseconds>(LinkClock::now() - current->at);
        const SyncMessage told{core::message::Extension{core::message::ClipAge{static_cast<std::uint64_t>(age.count())}}};
        if (!c.send_direct(peer_id, told)) return;
    }
    (void)c.send_direct(peer_id, SyncMessage{std::move(current->clip)});
}

// Runs on the session's strand once a lost device is back: sends what it missed
// once its features are known, or once it is clear it announces none.
asio::awaitable<void> catch_up(std::shared_ptr<Engine> engine, std::string peer_id, std::shared_ptr<LinkState> link,
                               LostPeer lost) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    const auto until = LinkClock::now() + FEATURES_WAIT;
    while (!link->peer_features() && LinkClock::now() < until) {
        timer.expires_after(std::chrono::milliseconds(20));
        const auto [ec] = co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
        if (ec) co_return;
    }
    send_missed_clip(*engine, peer_id, lost, link->peer_has(core::message::feature::CLIP_AGE));
}

// A clip from the peer, for the clipboard thread; false once that thread is gone.
bool apply_clip(const Engine& engine, const std::string& peer_id, LinkState& link, Clip clip,
                std::optional<std::uint64_t>& next_clip_age) {
    // Credit the clip to the device that proved its key, not to the origin the peer
    // wrote: a received clip is never relayed, so the sender is its origin.
    clip.origin = peer_id;
    link.got_clip(clip.digest());
    clipboard::ClipboardRequest::Apply apply{std::move(clip), std::nullopt};
    if (auto age = std::exchange(next_clip_age, std::nullopt)) apply.age = std::chrono::milliseconds(*age);
    return engine.clipboard.try_send(clipboard::ClipboardRequest{std::move(apply)}).has_value();
}

// A piece of an image clip from the peer: the clip once it is whole. A piece that
// breaks the rules drops its image with an error; the session goes on.
bool on_image_part(const Engine& engine, const std::string& peer_id, LinkState& link,
                   core::message::ImageAssembly& images, const core::message::ImagePart& part,
                   std::optional<std::uint64_t>& next_clip_age) {
    auto got = images.add(part, std::chrono::steady_clock::now());
    if (!got) {
        base::emit(engine.control.events, base::event::Error{"from '" + peer_id + "': " + got.error().message()});
        return true;
    }
    if (!*got) return true;
    return apply_clip(engine, peer_id, link, Clip{peer_id, std::move(**got)}, next_clip_age);
}

// An extension message from the peer.
void on_extension(const Engine& engine, const std::string& peer_id, LinkState& link,
                  const core::message::Extension& m, bool dialed, std::optional<std::uint64_t>& next_clip_age) {
    const Control& c = engine.control;
    std::visit(
        [&](const auto& e) {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, core::message::Features>) {
                link.set_peer_features(e);
                // The side that only accepted learns where to dial the device back.
                if (!dialed && e.listen_port != 0 && link.remote().address().is_v4()) {
                    c.set_address(peer_id, SocketAddress(link.remote().address(), e.listen_port));
                }
            } else if constexpr (std::is_same_v<E, core::message::Ping>) {
                if (e.answer) (void)c.send_direct(peer_id, SyncMessage{core::message::Extension{core::message::Ping{}}});
            } else if constexpr (std::is_same_v<E, core::message::ClipAge>) {
                next_clip_age = e.age_ms;
            } else if constexpr (std::is_same_v<E, core::message::HashDeferred>) {
                c.transfers->hash_at_end.announce(e.id, peer_id);
            } else if constexpr (std::is_same_v<E, core::message::FileHash>) {
                c.transfers->hash_at_end.deliver(e.id, peer_id, e.sha256);
            }
        },
        m);
}

}  // namespace

asio::awaitable<void> run_session(std::shared_ptr<Engine> engine, tcp::socket socket, bool dialed,
                                  Admission::Place place, std::shared_ptr<std::atomic<bool>> superseded) {
    const Control& c = engine->control;
    set_socket_options(socket, engine->limits.link);
    std::error_code endpoint_error;
    const auto remote = socket.remote_endpoint(endpoint_error);
    const auto local = socket.local_endpoint(endpoint_error);
    const int fd = socket.native_handle();

    auto shaken = co_await core::transport::handshake(std::move(socket), *c.identity, c.device_id, engine->limits.hello);
    if (!shaken) {
        base::emit(c.events, base::event::Error{"handshake failed: " + shaken.error().message()});
        co_return;
    }
    const std::string peer_id = shaken->peer.device_id;
    const auto peer_key = shaken->peer.public_key;
    auto& stream = shaken->stream;

    const auto trusted_key = c.trusted_key(peer_id);
    const bool known = trusted_key.has_value();
    const bool trusted = known && *trusted_key == peer_key;
    if (!trusted) {
        // Named, not a temporary inside the co_await: g++ 12 destroys such
        // temporaries twice.
        const SyncMessage notice{NotTrusted{c.device_id}};
        (void)co_await stream.send(notice);
        // A device that was never paired is a stranger, not a device whose key
        // changed: only a known id raises the conflict.
        if (known) base::emit(c.events, base::event::TrustConflict{peer_id});
        co_await linger(stream);
        co_return;
    }
    if (c.is_paused(peer_id)) co_return;

    // The hello's key travels in clear, so anyone can present it: the connection
    // becomes the peer's session only once a frame from it has opened under the
    // session key. The trust list goes first (it is never empty here: it holds the
    // peer), so that two devices that both wait for such a frame never wait on each
    // other; the peer's first frame is then dispatched like every later one. A
    // failed send shows up as the missing proof or in the read loop.
    if (auto list = trust_list(*c.trust)) {
        const SyncMessage message{std::move(*list)};
        (void)co_await stream.send(message);
    }
    // Then what this side understands; a peer that speaks only the base vocabulary
    // skips it.
    {
        const SyncMessage features{core::message::Extension{core::message::Features{OUR_FEATURES, engine->port}}};
        (void)co_await stream.send(features);
    }
    auto proof = co_await read_proof(stream, engine->limits.proof);
    if (!proof) co_return;

    // A later dial to the device took this one's place while it was on its way.
    if (superseded && superseded->load()) co_return;
    auto link = std::make_shared<LinkState>(remote, local, LinkClock::now());
    auto shutdown = std::make_shared<base::WakeSignal>();
    auto [outbox, outbox_rx] = base::make_outbox();
    auto [direct, direct_rx] = base::make_channel<SyncMessage>(DIRECT_CAPACITY);
    // Subscribed before the session is registered and reported: a clip copied the
    // moment the device shows as connected is already queued for this writer, not
    // broadcast before it listens.
    auto broadcast = engine->outbound.subscribe();
    const bool preferred = id_sorts_lower(c.device_id, peer_id) == dialed;
    SessionAdmission admission = SessionAdmission::Refused;
    {
        // Named, not a temporary inside the co_await (see above). Its copy of the
        // direct queue's sender goes with this block, so the queue stays open through
        // the session's entry alone and the writer stops taking from it once the
        // entry is gone.
        const SessionHandle handle{shutdown, outbox, preferred, link, std::move(direct)};
        admission = co_await register_session(*engine, peer_id, handle);
    }
    if (admission == SessionAdmission::Refused) co_return;
    const auto ex = co_await asio::this_coro::executor;
    // A device that comes back after its session was lost is sent what it missed.
    if (auto lost = c.back(peer_id, LinkClock::now())) {
        auto task = catch_up(engine, peer_id, link, std::move(*lost));
        asio::co_spawn(ex, std::move(task), asio::detached);
    }
    // Known now: the connection no longer counts against the strangers' places.
    place.release();
    if (admission == SessionAdmission::First) {
        base::emit(c.events, base::event::Paired{peer_id, core::crypto::sas_code(c.identity->public_key, peer_key),
                                     base::PairStatus::Known});
    }

    transfer::resume_jobs(*c.transfers, peer_id, outbox);

    auto [reader_half, writer_half] = std::move(stream).split();
    auto reader = std::make_shared<SecureReader>(std::move(reader_half));
    WriterLinks links{link, std::move(direct_rx), engine->limits.link.ping_interval};
    auto writer = spawn_abortable(ex,
                                  session_writer(peer_id, std::move(writer_half), std::move(broadcast),
                                                 std::move(outbox_rx), outbox, shutdown, c.events, std::move(links)),
                                  "session writer");
    auto fired = std::make_shared<bool>(false);
    auto watcher = spawn_abortable(ex, watch_shutdown(shutdown, fired, reader), "session watcher");
    // Two frames wait while others are opened and one more is read; two large
    // frames waiting are opened in one trip.
    auto [frames_tx, frames_rx] = base::make_channel<SealedFrame>(2);
    auto ahead = spawn_abortable(ex, read_ahead(reader, std::move(frames_tx), link), "session reader");
    auto liveness =
        spawn_abortable(ex, watch_liveness(link, fd, fired, shutdown, engine->limits.link, peer_id), "session liveness");
    // A clip that ClipAge announced, waiting for its clip.
    std::optional<std::uint64_t> next_clip_age;
    // The peer's image clip under way in pieces; it is checked for its time limit
    // at each message, and the peer's pings come often enough for that.
    core::message::ImageAssembly images;

    // A frame taken from the reader, or one opened with the frame before it, that
    // is dispatched next.
    std::optional<tl::expected<SealedFrame, base::ReceiveError>> frame_ahead;
    std::optional<Opened> opened_ahead;
    HeldFiles held;
    try {
        for (;;) {
            if (*fired) break;
            // The proof is the first message dispatched.
            auto next = std::exchange(proof, std::nullopt);
            if (!next) next = std::exchange(opened_ahead, std::nullopt);
            if (!next) {
                // Held file messages go on while their inboxes have room. While one is
                // full the next frame is still read, unless the holding is at its
                // bounds; then only that inbox's room is awaited.
                bool room_came = false;
                while (auto blocked = co_await held.deliver(*c.transfers, peer_id, outbox, room_came)) {
                    if (held.full()) {
                        co_await blocked->room();
                    } else if (frame_ahead) {
                        break;
                    } else {
                        using namespace asio::experimental::awaitable_operators;
                        auto woke = co_await (frames_rx.ready() || blocked->room());
                        if (woke.index() == 0) break;
                    }
                    room_came = true;
                }
                if (*fired) break;
                auto frame = std::exchange(frame_ahead, std::nullopt);
                if (!frame) frame = co_await frames_rx.receive();
                if (*fired) break;
                // Closed, or the connection failed: nothing more will come.
                if (!*frame) break;
                if (!**frame) {
                    if (is_network_failure((**frame).error().os_error())) link->mark_failed();
                    break;
                }
                auto& sealed = ***frame;
                auto second = frames_rx.try_receive();
                if (second && *second && sealed.size() > ASIDE_ABOVE && (**second).size() > ASIDE_ABOVE) {
                    auto opened = co_await open_two(reader, std::move(sealed), std::move(**second));
                    next = std::move(opened.first);
                    opened_ahead = std::move(opened.second);
                } else {
                    // The next frame (a small one, or a failed read) is taken on its own.
                    if (second) frame_ahead = std::move(second);
                    next = co_await open_frame(reader, std::move(sealed));
                }
                if (*fired) break;
            }
            Opened got = std::move(*next);
            if (!got) {
                if (is_unknown_tag(got.error())) continue;
                break;
            }
            bool keep_going = true;
            if (images.busy()) {
                if (auto late = images.expire(std::chrono::steady_clock::now())) {
                    base::emit(c.events, base::event::Error{"from '" + peer_id + "': " + late->message()});
                }
            }
            std::visit(
                [&](auto& m) {
                    using M = std::decay_t<decltype(m)>;
                    if constexpr (std::is_same_v<M, Clip>) {
                        // A clip the peer sent replaces the image it had under way.
                        images.abandon();
                        keep_going = apply_clip(*engine, peer_id, *link, std::move(m), next_clip_age);
                    } else if constexpr (std::is_same_v<M, Peers>) {
                        merge_vouched_peers(c.device_id, *c.trust, c.events, engine->outbound, m);
                    } else if constexpr (std::is_same_v<M, NotTrusted>) {
                        base::emit(c.events, base::event::TrustConflict{m.device_id});
                        keep_going = false;
                    } else if constexpr (std::is_same_v<M, core::message::Extension>) {
                        if (const auto* part = std::get_if<core::message::ImagePart>(&m)) {
                            keep_going = on_image_part(*engine, peer_id, *link, images, *part, next_clip_age);
                        } else {
                            on_extension(*engine, peer_id, *link, m, dialed, next_clip_age);
                        }
                    } else {
                        held.hold(std::move(m));
                    }
                },
                *got);
            if (!keep_going) break;
        }
        // What the peer sent before the end still reaches its transfers, as it did
        // when each message was delivered before the next frame was read; a session
        // told to stop does not wait for that.
        if (!*fired) co_await held.flush(*c.transfers, peer_id, outbox);
    } catch (const std::exception& err) {
        std::cerr << "session with '" << peer_id << "' ended: " << err.what() << "\n";
    }

    abort(writer);
    abort(watcher);
    abort(ahead);
    abort(liveness);
    reader->close();
    if (c.remove_session(peer_id, shutdown) && (link->failed() || link->took_over())) {
        note_lost(*engine, peer_id, *link);
    }
    // Offers that came through this connection can no longer be answered on it,
    // whichever session now holds the peer's entry.
    c.transfers->drop_session_offers(outbox);
    // The session's buffers are back in the pools: with no transfer running, they go.
    transfer::release_when_idle();
}

}  // namespace desktop::node::detail
