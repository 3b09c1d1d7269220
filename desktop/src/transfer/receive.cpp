#include "transfer/receive.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>

#include "transfer/activity.hpp"
#include "transfer/blocking.hpp"
#include "transfer/file_io.hpp"
#include "transfer/send.hpp"
#include "transfer/space.hpp"

namespace desktop::transfer {
namespace {

using core::filetransfer::Accept;
using core::filetransfer::Cancel;
using core::filetransfer::Chunk;
using core::filetransfer::Done;
using core::filetransfer::Offer;
using core::filetransfer::transfer_id_hex;
using core::message::SyncMessage;

// Where an offer resumes: the `.part` length when the `.meta` record describes the
// same file, else 0.
std::uint64_t resume_point(Transfers& t, const Offer& offer) {
    auto text = base::read_text_file(t.meta_path(offer.id));
    if (!text) return 0;
    auto meta = parse_meta(*text);
    if (!meta || meta->size != offer.size || meta->sha != offer.sha256) return 0;
    struct stat st {};
    if (::stat(t.part_path(offer.id).c_str(), &st) != 0) return 0;
    return std::min<std::uint64_t>(static_cast<std::uint64_t>(st.st_size), offer.size);
}

// At most this many chunks already waiting in the inbox are written in one go.
constexpr std::size_t GATHERED_CHUNKS = 4;
// Batches the digest's lane may be behind the appends before the appends wait.
constexpr std::size_t HASH_AHEAD = 2;

// Chunks appended together and fed to the digest together. Their buffers go back
// for the next chunks opened once both the append and the digest are done with
// them, whichever is last.
struct Batch {
    std::vector<core::filetransfer::Bytes> chunks;
    Batch() = default;
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;
    ~Batch() {
        for (auto& c : chunks) core::filetransfer::recycle_chunk_buffer(std::move(c));
    }
};

// Feeds the batches to `sha` in the order they come, one trip to the blocking pool
// each, until `batches` is closed and empty; then sends on `hashed`.
asio::awaitable<void> hash_lane(base::Receiver<std::shared_ptr<Batch>> batches,
                                std::shared_ptr<core::crypto::Sha256> sha, base::Sender<bool> hashed) {
    for (;;) {
        auto batch = co_await batches.receive();
        if (!batch) break;
        auto hash = [batch = std::move(*batch), sha] {
            for (const auto& c : batch->chunks) sha->update(c);
            return true;
        };
        (void)co_await detail::run_blocking(std::move(hash));
    }
    (void)hashed.try_send(true);
}

void queue_cancel(const base::Outbox& outbox, const TransferId& id, std::string reason) {
    // Never waits: a full or closed outbox loses the notice.
    (void)outbox.try_send(SyncMessage{FileMessage{Cancel{id, std::move(reason)}}});
}

// The `file_canceled` of an incoming transfer that failed on this side.
base::event::FileCanceled receive_failure(const IncomingFile& f, std::string reason) {
    return base::event::FileCanceled{transfer_id_hex(f.id), std::move(reason), f.name, "recv", true};
}

// Ends an incoming transfer that failed on this side, from inside its task: records
// gone, the user told, then the Cancel queued waiting for room. A sender that never
// hears of the refusal streams the whole file for nothing, and waiting here holds
// only this task, never the session's reader or writer; a session that ends closes
// the outbox and ends the wait.
asio::awaitable<void> refuse(Transfers& t, const IncomingFile& f, base::Outbox outbox, std::string reason) {
    t.discard_partial(f.id);
    base::emit(t.events, receive_failure(f, reason));
    SyncMessage cancel{FileMessage{Cancel{f.id, std::move(reason)}}};
    (void)co_await outbox.send(std::move(cancel));
}

// Why the disks cannot take what is still to come of `f`, or none. Blocks.
std::optional<std::string> lacks_room(const Transfers& t, const IncomingFile& f) {
    const auto home = base::home_dir();
    return space_refusal(f.size, f.offset, Place{shown_folder(t.save_dir, home), probe_space(t.save_dir)},
                         Place{shown_folder(t.recv_dir, home), probe_space(t.recv_dir)});
}

void emit_progress(Transfers& t, const IncomingFile& f, std::uint64_t received) {
    base::emit(t.events, base::event::FileProgress{transfer_id_hex(f.id), "recv", received, f.size});
}

// The next inbox message, or none when nothing came for `idle`.
asio::awaitable<std::optional<tl::expected<FileMessage, base::ReceiveError>>> next_or_idle(
    const InboxReceiver& inbox, std::chrono::steady_clock::duration idle) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, idle);
    auto got = co_await (inbox.receive() || timer.async_wait(asio::use_awaitable));
    if (got.index() == 1) co_return std::nullopt;
    co_return std::move(std::get<0>(got));
}


// The digest the sender sends after the last chunk of an offer whose digest comes
// at the end. None when the task is to end instead: the sender canceled (the
// records go, as for a cancel during the chunks), the inbox closed or was taken
// over, or nothing came for the idle limit (the records stay for a later offer).
asio::awaitable<std::optional<Sha256Digest>> await_final_digest(Transfers& t, const IncomingFile& f,
                                                                const InboxReceiver& inbox,
                                                                const HashAtEnd::Receiver& digest) {
    using namespace asio::experimental::awaitable_operators;
    for (;;) {
        asio::steady_timer timer(co_await asio::this_coro::executor, t.limits.idle);
        auto got = co_await (digest.receive() || inbox.receive() || timer.async_wait(asio::use_awaitable));
        if (got.index() == 2) co_return std::nullopt;
        if (got.index() == 0) {
            auto& told = std::get<0>(got);
            if (!told) co_return std::nullopt;
            co_return *told;
        }
        auto& message = std::get<1>(got);
        if (!message || !t.owns_inbox(f.id, inbox)) co_return std::nullopt;
        if (auto* cancel = std::get_if<Cancel>(&*message)) {
            t.discard_partial(f.id);
            if (chosen_by_a_person(cancel->reason)) {
                base::emit(t.events, base::event::FileCanceled{transfer_id_hex(f.id), std::move(cancel->reason)});
            } else {
                base::emit(t.events, receive_failure(f, std::move(cancel->reason)));
            }
            co_return std::nullopt;
        }
        // A chunk past the offered size or a stray control message changes nothing.
        core::filetransfer::recycle_chunk_data(*message);
    }
}

}  // namespace

void handle_offer(Transfers& t, const std::string& peer, const Offer& offer, const base::Outbox& outbox) {
    // An offer whose digest comes after its last chunk was announced just before it;
    // its digest field is then the file's version tag.
    const bool at_end = t.hash_at_end.take_announced(offer.id, peer);
    if (at_end ? t.was_saved(offer.id) : t.was_saved(offer.id, offer.sha256)) {
        // Saved already, in this run or an earlier one; the sender missed the answer
        // and offers it again.
        (void)outbox.try_send(SyncMessage{FileMessage{Done{offer.id}}});
        return;
    }
    const auto offset = resume_point(t, offer);
    if (t.receive_mode(peer) == ReceiveMode::Prompt) {
        // Past the bounds on waiting offers the device is told at once, and the user
        // never sees the offer: a flood leaves the list as it was.
        if (!t.keep_pending(offer.id, PendingOffer{peer, offer.name, outbox, offer.size, offer.sha256, offset, at_end})) {
            queue_cancel(outbox, offer.id, TOO_MANY_OFFERS);
            return;
        }
        base::emit(t.events, base::event::FileOffered{transfer_id_hex(offer.id), peer, offer.name, offer.size});
        return;
    }
    // Refused at the offer: no record and no event, so a flood
    // of offers costs this side nothing that lasts.
    if (!start_receive(t.shared_from_this(),
                       IncomingFile{offer.id, peer, offer.name, offer.size, offer.sha256, offset, at_end}, outbox)) {
        queue_cancel(outbox, offer.id, TOO_MANY_INCOMING);
    }
}

namespace {

std::optional<PendingOffer> take_offer(Transfers& t, std::string_view transfer_id, TransferId& id) {
    const auto parsed = core::filetransfer::parse_transfer_id(transfer_id);
    if (!parsed) return std::nullopt;
    id = *parsed;
    return t.take_pending(id);
}

}  // namespace

bool accept_file(const std::shared_ptr<Transfers>& t, std::string_view transfer_id) {
    TransferId id{};
    auto offer = take_offer(*t, transfer_id, id);
    if (!offer) return false;
    IncomingFile file{id, offer->from, offer->name, offer->size, offer->sha256, offer->offset, offer->digest_at_end};
    auto failure = receive_failure(file, TOO_MANY_INCOMING);
    if (!start_receive(t, std::move(file), offer->outbox)) {
        queue_cancel(offer->outbox, id, TOO_MANY_INCOMING);
        base::emit(t->events, std::move(failure));
    }
    return true;
}

bool decline_file(const std::shared_ptr<Transfers>& t, std::string_view transfer_id) {
    TransferId id{};
    auto offer = take_offer(*t, transfer_id, id);
    if (!offer) return false;
    queue_cancel(offer->outbox, id, "declined");
    base::emit(t->events, base::event::FileCanceled{transfer_id_hex(id), "declined"});
    return true;
}

bool start_receive(const std::shared_ptr<Transfers>& t, IncomingFile file, base::Outbox outbox) {
    auto inbox = t->open_incoming(file.id, file.from, outbox);
    if (!inbox) return false;
    detail::spawn_transfer_task(*t, receive_task(t, std::move(file), std::move(outbox), std::move(*inbox)),
                                "receive task");
    return true;
}

asio::awaitable<void> receive_task(std::shared_ptr<Transfers> t, IncomingFile f, base::Outbox outbox,
                                   InboxReceiver inbox) {
    const TransferActivity active;
    const auto& id = f.id;
    // However the task ends, its entry goes with it, so that it stops counting
    // against the caps and later chunks of the id find no transfer.
    // An offer whose digest comes at the end gets it through `final_digest`.
    const bool at_end = f.digest_at_end;
    std::optional<HashAtEnd::Receiver> final_digest;
    if (at_end) final_digest = t->hash_at_end.expect(id, f.from);
    struct Release {
        Transfers& t;
        const TransferId& id;
        const InboxReceiver& inbox;
        const std::optional<HashAtEnd::Receiver>& final_digest;
        ~Release() {
            t.release_inbox(id, inbox);
            if (final_digest) t.hash_at_end.forget(id, *final_digest);
        }
    } release{*t, id, inbox, final_digest};
    // Refused before anything is accepted when the disks cannot hold the rest: the
    // sender learns it at once instead of after streaming the whole file.
    auto room = [t, f] { return lacks_room(*t, f); };
    auto short_of_room = co_await detail::run_blocking(std::move(room));
    if (short_of_room) {
        co_await refuse(*t, f, outbox, std::move(*short_of_room));
        co_return;
    }

    // A record that cannot be written only costs the resumption.
    (void)t->write_meta(id, ReceiveMeta{f.name, f.from, f.size, f.sha256});

    // The `.part` is created (or found, to resume) now, but held open only while a
    // chunk is written: a transfer that waits for its data holds no descriptor.
    // The digest grows as chunks are appended; a resumed `.part`'s prefix is read
    // from disk once, first, so a prefix changed while the transfer was away still
    // fails the check.
    // Named, never a temporary inside the co_await: see blocking.hpp.
    auto sha = std::make_shared<core::crypto::Sha256>();
    auto open = [path = t->part_path(id), offset = f.offset, sha]() -> tl::expected<void, base::IoError> {
        if (auto part = open_part(path, offset); !part) return tl::unexpected(part.error());
        if (offset == 0) return {};
        return hash_prefix_blocking(path, offset, *sha);
    };
    auto opened = co_await detail::run_blocking(std::move(open));
    if (!opened) {
        auto reason = "open .part failed: " + opened.error().message();
        co_await refuse(*t, f, outbox, std::move(reason));
        co_return;
    }

    // The digest's own lane: it ends once `hashing` is let go and what was queued
    // is hashed, and then says so on `hashed`.
    auto [hashing_tx, hashing_rx] = base::make_channel<std::shared_ptr<Batch>>(HASH_AHEAD);
    auto [hashed_tx, hashed_rx] = base::make_channel<bool>(1);
    base::Sender<std::shared_ptr<Batch>> hashing = std::move(hashing_tx);
    {
        auto lane = hash_lane(std::move(hashing_rx), sha, std::move(hashed_tx));
        asio::co_spawn(co_await asio::this_coro::executor, std::move(lane), asio::detached);
    }

    SyncMessage accept{FileMessage{Accept{id, f.offset}}};
    if (!co_await outbox.send(std::move(accept))) co_return;
    std::uint64_t received = f.offset;
    emit_progress(*t, f, received);

    // A message taken from the inbox while gathering chunks, handled next.
    std::optional<FileMessage> held;
    while (received < f.size) {
        std::optional<tl::expected<FileMessage, base::ReceiveError>> got;
        if (held) {
            got.emplace(std::move(*held));
            held.reset();
        } else {
            got = co_await next_or_idle(inbox, t->limits.idle);
        }
        // Idle for too long: the records stay for a later offer of the same id.
        if (!got) co_return;
        // Closed, or the entry was removed or taken over: the records stay for a
        // later offer of the same id.
        if (!*got || !t->owns_inbox(id, inbox)) co_return;
        if (auto* chunk = std::get_if<Chunk>(&**got)) {
            if (chunk->offset != received) {
                std::string reason = "chunk offset out of order";
                co_await refuse(*t, f, outbox, std::move(reason));
                co_return;
            }
            // The chunks that follow this one in the inbox go with it, so a receiver
            // that has fallen behind catches up with fewer trips to the pool. The
            // first message that is not the next chunk waits for the next turn.
            auto batch = std::make_shared<Batch>();
            batch->chunks.push_back(std::move(chunk->data));
            std::uint64_t end = received + batch->chunks.back().size();
            while (batch->chunks.size() < GATHERED_CHUNKS && end < f.size) {
                auto more = inbox.try_receive();
                if (!more) break;
                auto* next = std::get_if<Chunk>(&*more);
                if (!next || next->offset != end) {
                    held = std::move(*more);
                    break;
                }
                end += next->data.size();
                batch->chunks.push_back(std::move(next->data));
            }
            // The digest's lane takes the batch first and works through it while
            // it is appended and the next one gathered; it waits here only when it
            // is HASH_AHEAD batches behind. A digest fed a chunk whose append
            // failed is never compared.
            if (!co_await hashing.send(batch)) co_return;
            auto write = [path = t->part_path(id), batch] { return append_part_all(path, batch->chunks); };
            auto written = co_await detail::run_blocking(std::move(write));
            if (!t->owns_inbox(id, inbox)) co_return;
            for (std::size_t i = 0; i < written.first; ++i) {
                received += batch->chunks[i].size();
                emit_progress(*t, f, received);
            }
            if (!written.second) {
                std::string reason = "write .part failed";
                co_await refuse(*t, f, outbox, std::move(reason));
                co_return;
            }
        } else if (auto* cancel = std::get_if<Cancel>(&**got)) {
            // The sender's own failure (it could not read the file) reads as one here too.
            t->discard_partial(id);
            if (chosen_by_a_person(cancel->reason)) {
                base::emit(t->events, base::event::FileCanceled{transfer_id_hex(id), std::move(cancel->reason)});
            } else {
                base::emit(t->events, receive_failure(f, std::move(cancel->reason)));
            }
            co_return;
        }
        // Offer, Accept and Done mean nothing here.
    }

    // The digest has every chunk once its lane has drained.
    hashing = {};
    (void)co_await hashed_rx.receive();

    // Every write went straight to the file and was closed: nothing is left to flush.
    // Only a file of exactly the offered size passes the check: a last chunk that
    // overran it, or a longer `.part` left by an earlier attempt, would otherwise be
    // saved whenever the sender's digest covers the extra bytes.
    auto measure = [path = t->part_path(id)]() -> std::optional<std::uint64_t> {
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) return std::nullopt;
        return static_cast<std::uint64_t>(st.st_size);
    };
    const auto length = co_await detail::run_blocking(std::move(measure));
    if (!t->owns_inbox(id, inbox)) co_return;
    Sha256Digest expected = f.sha256;
    if (at_end) {
        auto told = co_await await_final_digest(*t, f, inbox, *final_digest);
        if (!told) co_return;
        expected = *told;
    }
    if (length != f.size || digest_of(*sha) != expected) {
        std::string reason = "received file failed integrity check";
        co_await refuse(*t, f, outbox, std::move(reason));
        co_return;
    }

    auto save = [part_path = t->part_path(id), save_dir = t->save_dir, name = f.name] {
        return save_into(part_path, save_dir, name, NAME_SUFFIX_LIMIT);
    };
    auto saved = co_await detail::run_blocking(std::move(save));
    if (!saved) {
        auto reason = "could not save file in " + shown_folder(t->save_dir, base::home_dir()) + ": " +
                      saved.error().message();
        co_await refuse(*t, f, outbox, std::move(reason));
        co_return;
    }

    t->record_done(id, ReceiveMeta{f.name, f.from, f.size, expected});
    t->release_inbox(id, inbox);
    SyncMessage done{FileMessage{Done{id}}};
    (void)co_await outbox.send(std::move(done));
    base::emit(t->events, base::event::FileReceived{transfer_id_hex(id), f.name, f.from, saved->string()});
}

}  // namespace desktop::transfer
