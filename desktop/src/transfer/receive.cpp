#include "transfer/receive.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>

#include "transfer/blocking.hpp"
#include "transfer/file_io.hpp"
#include "transfer/send.hpp"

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
    auto text = read_text_file(t.meta_path(offer.id));
    if (!text) return 0;
    auto meta = parse_meta(*text);
    if (!meta || meta->size != offer.size || meta->sha != offer.sha256) return 0;
    struct stat st {};
    if (::stat(t.part_path(offer.id).c_str(), &st) != 0) return 0;
    return std::min<std::uint64_t>(static_cast<std::uint64_t>(st.st_size), offer.size);
}

void queue_cancel(const node::Outbox& outbox, const TransferId& id, std::string reason) {
    // Never waits: a full or closed outbox loses the notice.
    (void)outbox.try_send(SyncMessage{FileMessage{Cancel{id, std::move(reason)}}});
}

void emit_progress(Transfers& t, const IncomingFile& f, std::uint64_t received) {
    node::emit(t.events, node::event::FileProgress{transfer_id_hex(f.id), "recv", received, f.size});
}

}  // namespace

void handle_offer(Transfers& t, const std::string& peer, const Offer& offer, const node::Outbox& outbox) {
    if (t.saved.lock()->count(offer.id) != 0) {
        // Saved in this run; the sender missed the answer and offers it again.
        (void)outbox.try_send(SyncMessage{FileMessage{Done{offer.id}}});
        return;
    }
    if (offer.size > FILE_SIZE_LIMIT) {
        queue_cancel(outbox, offer.id, "file exceeds receiver size limit");
        return;
    }
    const auto offset = resume_point(t, offer);
    ReceiveMode mode;
    {
        auto prefs = t.receive_prefs.lock();
        mode = receive_mode_for(*prefs, peer);
    }
    if (mode == ReceiveMode::Prompt) {
        {
            auto pending = t.pending.lock();
            (*pending)[offer.id] = PendingOffer{peer, offer.name, outbox, offer.size, offer.sha256, offset};
        }
        node::emit(t.events, node::event::FileOffered{transfer_id_hex(offer.id), peer, offer.name, offer.size});
        return;
    }
    start_receive(t.shared_from_this(), IncomingFile{offer.id, peer, offer.name, offer.size, offer.sha256, offset},
                  outbox);
}

namespace {

std::optional<PendingOffer> take_pending(Transfers& t, std::string_view transfer_id, TransferId& id) {
    const auto parsed = parse_transfer_id(transfer_id);
    if (!parsed) return std::nullopt;
    id = *parsed;
    auto pending = t.pending.lock();
    auto it = pending->find(id);
    if (it == pending->end()) return std::nullopt;
    auto offer = std::move(it->second);
    pending->erase(it);
    return offer;
}

}  // namespace

bool accept_file(const node::Control& control, std::string_view transfer_id) {
    TransferId id{};
    auto offer = take_pending(*control.transfers, transfer_id, id);
    if (!offer) return false;
    start_receive(control.transfers,
                  IncomingFile{id, offer->from, offer->name, offer->size, offer->sha256, offer->offset},
                  std::move(offer->outbox));
    return true;
}

bool decline_file(const node::Control& control, std::string_view transfer_id) {
    TransferId id{};
    auto offer = take_pending(*control.transfers, transfer_id, id);
    if (!offer) return false;
    queue_cancel(offer->outbox, id, "declined");
    node::emit(control.transfers->events, node::event::FileCanceled{transfer_id_hex(id), "declined"});
    return true;
}

void start_receive(const std::shared_ptr<Transfers>& t, IncomingFile file, node::Outbox outbox) {
    auto inbox = t->open_inbox(file.id, file.from, outbox);
    detail::spawn_transfer_task(*t, receive_task(t, std::move(file), std::move(outbox), std::move(inbox)),
                                "receive task");
}

void reject_offer(Transfers& t, const TransferId& id, const node::Outbox& outbox, const std::string& reason) {
    queue_cancel(outbox, id, reason);
    t.discard_partial(id);
    node::emit(t.events, node::event::FileCanceled{transfer_id_hex(id), reason});
}

asio::awaitable<void> receive_task(std::shared_ptr<Transfers> t, IncomingFile f, node::Outbox outbox,
                                   InboxReceiver inbox) {
    const auto& id = f.id;
    // A record that cannot be written only costs the resumption.
    (void)t->write_meta(id, ReceiveMeta{f.name, f.from, f.size, f.sha256});

    // Named, never a temporary inside the co_await: see blocking.hpp.
    auto open = [path = t->part_path(id), offset = f.offset] { return open_part(path, offset); };
    auto opened = co_await detail::run_blocking(std::move(open));
    if (!opened) {
        reject_offer(*t, id, outbox, "open .part failed: " + opened.error().message());
        co_return;
    }
    auto part = std::make_shared<FileHandle>(std::move(*opened));

    SyncMessage accept{FileMessage{Accept{id, f.offset}}};
    if (!co_await outbox.send(std::move(accept))) co_return;
    std::uint64_t received = f.offset;
    emit_progress(*t, f, received);

    while (received < f.size) {
        auto got = co_await inbox.receive();
        // Closed, or the entry was removed or taken over: the records stay for a
        // later offer of the same id.
        if (!got || !t->owns_inbox(id, inbox)) co_return;
        if (auto* chunk = std::get_if<Chunk>(&*got)) {
            if (chunk->offset != received) {
                reject_offer(*t, id, outbox, "chunk offset out of order");
                co_return;
            }
            const auto n = chunk->data.size();
            auto write = [part, data = std::move(chunk->data)] { return write_all(*part, data); };
            auto written = co_await detail::run_blocking(std::move(write));
            if (!t->owns_inbox(id, inbox)) co_return;
            if (!written) {
                reject_offer(*t, id, outbox, "write .part failed");
                co_return;
            }
            received += n;
            emit_progress(*t, f, received);
        } else if (auto* cancel = std::get_if<Cancel>(&*got)) {
            t->discard_partial(id);
            node::emit(t->events, node::event::FileCanceled{transfer_id_hex(id), std::move(cancel->reason)});
            co_return;
        }
        // Offer, Accept and Done mean nothing here.
    }

    // Every write went straight to the file: nothing is left to flush.
    part.reset();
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
    std::optional<tl::expected<Sha256Digest, IoError>> digest;
    if (length == f.size) {
        auto part_path = t->part_path(id);
        digest = co_await hash_file(std::move(part_path));
        if (!t->owns_inbox(id, inbox)) co_return;
    }
    if (!digest || !*digest || **digest != f.sha256) {
        reject_offer(*t, id, outbox, "received file failed integrity check");
        co_return;
    }

    auto save = [part_path = t->part_path(id), save_dir = t->save_dir, name = f.name] {
        return save_into(part_path, save_dir, name, NAME_SUFFIX_LIMIT);
    };
    auto saved = co_await detail::run_blocking(std::move(save));
    if (!saved) {
        reject_offer(*t, id, outbox, "could not save file: " + saved.error().message());
        co_return;
    }

    t->remove_meta_file(id);
    t->saved.lock()->insert(id);
    {
        std::optional<InboxEntry> removed;
        auto map = t->inboxes.lock();
        if (auto it = map->find(id); it != map->end() && inbox.fed_by(it->second.inbox)) {
            removed = std::move(it->second);
            map->erase(it);
        }
    }
    SyncMessage done{FileMessage{Done{id}}};
    (void)co_await outbox.send(std::move(done));
    node::emit(t->events, node::event::FileReceived{transfer_id_hex(id), f.name, f.from, saved->string()});
}

node::TransferHooks transfer_hooks() {
    node::TransferHooks hooks;
    hooks.resume_jobs = [](Transfers& t, const std::string& peer, const node::Outbox& outbox) {
        resume_jobs(t, peer, outbox);
    };
    hooks.handle_offer = [](Transfers& t, const std::string& peer, const core::filetransfer::Offer& offer,
                            const node::Outbox& outbox) { handle_offer(t, peer, offer, outbox); };
    return hooks;
}

}  // namespace desktop::transfer
