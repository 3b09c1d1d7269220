/*
 * Keeps the transfer state shared by sending and receiving tasks: inboxes that feed a running
 * transfer's task by id, offers waiting for a person's answer, digests of saved files and each
 * device's receive mode. Inboxes and offers enter under lock through put_if, with per-peer and
 * total limits, and leave through take or edit calls; removed entries are destroyed only after the
 * lock is released. Each transfer also leaves one-line key=value files (.job, .meta, .part, .done)
 * in the send and receive folders, which sweep_records, run by make_transfers, ages out.
 */
#include "transfer/transfers.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <system_error>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "base/heap.hpp"

namespace desktop::transfer {
namespace {

// Errors are swallowed, so a missing file does not stop the cleanup that follows.
void remove_quietly(const std::filesystem::path& p) {
    std::error_code ec;
    std::filesystem::remove(p, ec);
}

// A line break inside a field would split the one-line key=value record it is written into.
bool has_line_break(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

std::optional<Sha256Digest> parse_sha(std::string_view text) {
    auto bytes = base::hex_decode(text);
    // Text that is not hex, or decodes to any length other than the digest's, gives nullopt rather
    // than a half-filled digest.
    if (!bytes || bytes->size() != Sha256Digest{}.size()) return std::nullopt;
    Sha256Digest d{};
    std::copy(bytes->begin(), bytes->end(), d.begin());
    return d;
}

// Waits for room in the session's outbox: the local task that fed it has stopped,
// so the queue drains. Fails quietly once the session has ended.
asio::awaitable<void> send_notice(base::Outbox outbox, core::message::SyncMessage notice) {
    (void)co_await outbox.send(std::move(notice));
}

// With a runtime stored, the notice is spawned to wait for room in the outbox; without one, a
// single try is made and its result dropped.
void tell_canceled(Transfers& t, const TransferId& id, base::Outbox outbox) {
    core::message::SyncMessage notice{FileMessage{core::filetransfer::Cancel{id, "canceled"}}};
    if (auto runtime = t.stored_runtime()) {
        asio::co_spawn(*runtime, send_notice(std::move(outbox), std::move(notice)), asio::detached);
    } else {
        (void)outbox.try_send(std::move(notice));
    }
}

// Entries leave the tables only through base's take_entry/take_entries or the
// edits below (see the class comment): `edit` runs under the table's lock and moves
// what it removes into the returned list, which the caller lets go once the lock is
// released.
template <class Map>
using Taken = std::vector<std::pair<typename Map::key_type, typename Map::mapped_type>>;

template <class Map, class Edit>
Taken<Map> edit_taking(base::Guarded<Map>& table, Edit edit) {
    return table.apply([&](Map& map) {
        Taken<Map> taken;
        edit(map, taken);
        return taken;
    });
}

// Stores `value` at `key` when `admit(map)` holds, both under one hold of the lock;
// false when refused. The entry it replaced goes into `replaced`.
template <class Map, class Admit>
bool put_if(base::Guarded<Map>& table, const typename Map::key_type& key, typename Map::mapped_type value,
            Admit admit, Taken<Map>& replaced) {
    bool stored = false;
    replaced = edit_taking(table, [&](Map& map, Taken<Map>& out) {
        // A refused admit leaves the map untouched and `stored` false.
        if (!admit(map)) return;
        stored = true;
        // An existing key keeps its node: the old value is swapped into `out` and destroyed with
        // it after the lock.
        if (auto it = map.find(key); it != map.end()) {
            out.emplace_back(key, std::exchange(it->second, std::move(value)));
        } else {
            map.emplace(key, std::move(value));
        }
    });
    return stored;
}

// One FileCanceled event per dropped offer, keyed by the id's hex, all with the same reason.
void report_dropped(const base::EventSender& events, const Taken<std::map<TransferId, PendingOffer>>& dropped,
                    const char* reason) {
    for (const auto& [gone, _] : dropped) {
        base::emit(events, base::event::FileCanceled{core::filetransfer::transfer_id_hex(gone), reason});
    }
}

// An estimate, not the memory really used: an offer named "a.txt" costs 5 + PENDING_OFFER_COST.
std::size_t pending_cost(const PendingOffer& offer) { return offer.name.size() + PENDING_OFFER_COST; }

// The heap keeps freed memory up to its trim threshold (raised for chunk buffers,
// file_io.cpp): a large drop of offers is handed back here, or it stays resident
// after the device that made them has gone.
void give_back_heap(std::size_t freed) {
    // Smaller drops leave the heap as it is.
    if (freed >= TRIM_AFTER_DROPPING) base::trim_heap();
}

}  // namespace

bool chosen_by_a_person(std::string_view reason) noexcept { return reason == "declined" || reason == "canceled"; }

const char* receive_mode_text(ReceiveMode m) noexcept { return m == ReceiveMode::Prompt ? "prompt" : "auto"; }

std::optional<ReceiveMode> parse_receive_mode(std::string_view text) noexcept {
    if (text == "auto") return ReceiveMode::Auto;
    if (text == "prompt") return ReceiveMode::Prompt;
    return std::nullopt;
}

// Each line holds an id and a mode split by the first tab, both trimmed; a line with no tab, an
// empty id or an unknown mode is skipped, and a later line for the same id overrides an earlier
// one.
std::map<std::string, ReceiveMode> parse_receive_prefs_lines(std::string_view text) {
    std::map<std::string, ReceiveMode> modes;
    for (auto line : base::split_lines(text)) {
        const auto tab = line.find('\t');
        if (tab == std::string_view::npos) continue;
        const auto id = base::trim(line.substr(0, tab));
        if (id.empty()) continue;
        const auto mode = parse_receive_mode(base::trim(line.substr(tab + 1)));
        if (!mode) continue;
        modes[std::string(id)] = *mode;
    }
    return modes;
}

ReceivePrefs load_receive_prefs(const std::filesystem::path& path) {
    ReceivePrefs prefs{path, {}};
    // A file that can't be read leaves the modes empty, making every device Auto.
    if (auto text = base::read_text_file(path)) prefs.modes = parse_receive_prefs_lines(*text);
    return prefs;
}

std::string format_receive_prefs(const ReceivePrefs& prefs) {
    std::string out;
    for (const auto& [id, mode] : prefs.modes) {
        // An id holding a tab or line feed would split its own line when read back, so it is left
        // out.
        if (id.find_first_of("\t\n") != std::string::npos) continue;
        out += id;
        out += '\t';
        out += receive_mode_text(mode);
        out += '\n';
    }
    return out;
}

ReceiveMode receive_mode_for(const ReceivePrefs& prefs, const std::string& device_id) {
    auto it = prefs.modes.find(device_id);
    // A device with no entry is Auto, which is why store_receive_mode keeps only Prompt entries.
    return it == prefs.modes.end() ? ReceiveMode::Auto : it->second;
}

std::optional<std::string> format_job(const SendJob& job) {
    // A line break would start a new key in the record, so such a job is refused and write_job
    // returns false.
    if (has_line_break(job.path) || has_line_break(job.dest) || has_line_break(job.name)) return std::nullopt;
    return "id=" + core::filetransfer::transfer_id_hex(job.id) + "\npath=" + job.path + "\ndest=" + job.dest +
           "\nname=" + job.name + "\nsize=" + std::to_string(job.size) + "\n";
}

std::optional<std::string> format_meta(const ReceiveMeta& meta) {
    if (has_line_break(meta.name) || has_line_break(meta.from)) return std::nullopt;
    return "name=" + meta.name + "\nfrom=" + meta.from + "\nsize=" + std::to_string(meta.size) +
           "\nsha=" + base::hex_encode(meta.sha) + "\n";
}

// id, path and dest are required and the id must parse; name falls back to "file" and size to 0,
// also when the size text is not a number.
std::optional<SendJob> parse_job(std::string_view text) {
    const auto kv = base::parse_kv_lines(text);
    auto field = [&](const char* key) -> const std::string* {
        auto it = kv.find(key);
        return it == kv.end() ? nullptr : &it->second;
    };
    const auto* id_text = field("id");
    const auto* path = field("path");
    const auto* dest = field("dest");
    if (!id_text || !path || !dest) return std::nullopt;
    const auto id = core::filetransfer::parse_transfer_id(*id_text);
    if (!id) return std::nullopt;
    SendJob job;
    job.id = *id;
    job.path = *path;
    job.dest = *dest;
    const auto* name = field("name");
    job.name = name ? *name : "file";
    const auto* size = field("size");
    job.size = size ? base::parse_u64(*size).value_or(0) : 0;
    return job;
}

std::optional<ReceiveMeta> parse_meta(std::string_view text) {
    const auto kv = base::parse_kv_lines(text);
    auto sha_it = kv.find("sha");
    if (sha_it == kv.end()) return std::nullopt;
    // A missing or malformed sha rejects the whole record, so was_saved treats such a .done file
    // as not saved.
    const auto sha = parse_sha(sha_it->second);
    if (!sha) return std::nullopt;
    ReceiveMeta meta;
    meta.sha = *sha;
    auto name = kv.find("name");
    meta.name = name == kv.end() ? "file" : name->second;
    auto from = kv.find("from");
    meta.from = from == kv.end() ? "" : from->second;
    auto size = kv.find("size");
    meta.size = size == kv.end() ? 0 : base::parse_u64(size->second).value_or(0);
    return meta;
}

Transfers::Transfers(std::filesystem::path send, std::filesystem::path recv, std::filesystem::path save,
                     base::EventSender ev, ReceivePrefs prefs)
    : send_dir(std::move(send)),
      recv_dir(std::move(recv)),
      save_dir(std::move(save)),
      events(std::move(ev)),
      receive_prefs_(std::move(prefs)) {}

// Each file is named by the hex of the transfer id plus an extension, in the send or receive
// folder.
std::filesystem::path Transfers::job_path(const TransferId& id) const {
    return send_dir / (core::filetransfer::transfer_id_hex(id) + ".job");
}
std::filesystem::path Transfers::meta_path(const TransferId& id) const {
    return recv_dir / (core::filetransfer::transfer_id_hex(id) + ".meta");
}
std::filesystem::path Transfers::part_path(const TransferId& id) const {
    return recv_dir / (core::filetransfer::transfer_id_hex(id) + ".part");
}
std::filesystem::path Transfers::done_path(const TransferId& id) const {
    return recv_dir / (core::filetransfer::transfer_id_hex(id) + ".done");
}

void Transfers::set_runtime(asio::any_io_executor ex) { *runtime_.lock() = std::move(ex); }

std::optional<asio::any_io_executor> Transfers::stored_runtime() { return *runtime_.lock(); }

ReceiveMode Transfers::receive_mode(const std::string& device_id) {
    auto prefs = receive_prefs_.lock();
    return receive_mode_for(*prefs, device_id);
}

void Transfers::store_receive_mode(const std::string& device_id, ReceiveMode mode) {
    auto prefs = receive_prefs_.lock();
    // Auto erases the entry, since a missing entry already reads as Auto.
    if (mode == ReceiveMode::Prompt) {
        prefs->modes[device_id] = ReceiveMode::Prompt;
    } else {
        prefs->modes.erase(device_id);
    }
    (void)base::write_replacing(prefs->path, format_receive_prefs(*prefs));
}

InboxReceiver Transfers::open_inbox(const TransferId& id, const std::string& peer,
                                    std::optional<base::Outbox> outbox) {
    // Always admitted: an entry under the same id, from any peer and incoming or not, is replaced.
    auto [tx, rx] = base::make_channel<FileMessage>(INBOX_CAPACITY);
    // The replaced entry closes the older inbox as `replaced` goes, outside the lock.
    Taken<std::map<TransferId, InboxEntry>> replaced;
    (void)put_if(inboxes_, id, InboxEntry{std::move(tx), peer, std::move(outbox)},
                 [](const auto&) { return true; }, replaced);
    return std::move(rx);
}

std::optional<Inbox> Transfers::inbox_for(const TransferId& id, const std::string& peer) {
    auto map = inboxes_.lock();
    auto it = map->find(id);
    // An id held for another device gives nullopt, so one device cannot feed messages into
    // another's transfer.
    if (it == map->end() || it->second.peer != peer) return std::nullopt;
    return it->second.inbox;
}

// True only while rx is still fed by the entry now stored under id, so a task whose inbox was
// replaced can tell.
bool Transfers::owns_inbox(const TransferId& id, const InboxReceiver& rx) {
    auto map = inboxes_.lock();
    auto it = map->find(id);
    return it != map->end() && rx.fed_by(it->second.inbox);
}

bool Transfers::has_inbox(const TransferId& id) { return inboxes_.lock()->count(id) != 0; }

std::optional<InboxReceiver> Transfers::open_incoming(const TransferId& id, const std::string& peer,
                                                    base::Outbox outbox) {
    auto [tx, rx] = base::make_channel<FileMessage>(INBOX_CAPACITY);
    // With incoming_per_peer 2, a peer holding two incoming entries under other ids is refused a
    // third, while an incoming entry it already holds under this id is taken over without
    // counting.
    auto within_limits = [&](const std::map<TransferId, InboxEntry>& map) {
        auto found = map.find(id);
        const bool takes_over = found != map.end() && found->second.incoming && found->second.peer == peer;
        if (takes_over) return true;
        std::size_t from_peer = 0;
        std::size_t total = 0;
        for (const auto& [other, entry] : map) {
            if (!entry.incoming) continue;
            ++total;
            if (entry.peer == peer) ++from_peer;
        }
        // Entries from open_inbox are not incoming and count toward neither limit.
        return from_peer < limits.incoming_per_peer && total < limits.incoming_total;
    };
    // The replaced entry closes the older inbox as `replaced` goes, outside the lock.
    Taken<std::map<TransferId, InboxEntry>> replaced;
    if (!put_if(inboxes_, id, InboxEntry{std::move(tx), peer, std::move(outbox), true}, within_limits, replaced))
        return std::nullopt;
    return std::move(rx);
}

// Removes the entry only if it still feeds rx, so a task finishing after its inbox was replaced
// leaves the newer one.
void Transfers::release_inbox(const TransferId& id, const InboxReceiver& rx) {
    (void)base::take_entry(inboxes_, id, [&](const InboxEntry& entry) { return rx.fed_by(entry.inbox); });
}

std::optional<InboxEntry> Transfers::take_inbox(const TransferId& id) { return base::take_entry(inboxes_, id); }

// Every entry of that device goes, incoming or not.
void Transfers::drop_peer_inboxes(const std::string& device_id) {
    (void)base::take_entries(inboxes_, [&](const InboxEntry& entry) { return entry.peer == device_id; });
}

bool Transfers::keep_pending(const TransferId& id, PendingOffer offer) {
    // What the tables would hold with `offer` in, an offer it replaces left out; a
    // waiting offer from another device is not this device's to replace.
    const auto peer = offer.from;
    const auto cost = pending_cost(offer);
    auto fits = [&](const std::map<TransferId, PendingOffer>& map) {
        const auto same = map.find(id);
        // Another device's waiting offer under the same id is never replaced.
        if (same != map.end() && same->second.from != peer) return false;
        // Counts start at 1 and `cost` for the new offer: with pending_per_peer 3 and two other
        // offers from this device, from_peer reaches 3 and fits; a third other would make 4 and be
        // refused.
        std::size_t from_peer = 1, peer_bytes = cost, total = 1, total_bytes = cost;
        for (auto it = map.begin(); it != map.end(); ++it) {
            if (it == same) continue;
            ++total;
            total_bytes += pending_cost(it->second);
            if (it->second.from != peer) continue;
            ++from_peer;
            peer_bytes += pending_cost(it->second);
        }
        return from_peer <= limits.pending_per_peer && peer_bytes <= limits.pending_bytes_per_peer &&
               total <= limits.pending_total && total_bytes <= limits.pending_bytes_total;
    };
    // The replaced offer's outbox clone goes as `replaced` does, outside the lock.
    Taken<std::map<TransferId, PendingOffer>> replaced;
    return put_if(pending_, id, std::move(offer), fits, replaced);
}

std::optional<PendingOffer> Transfers::take_pending(const TransferId& id) { return base::take_entry(pending_, id); }

void Transfers::drop_session_offers(const base::Outbox& outbox) {
    // Matches every offer whose outbox shares a queue with the given session's.
    auto dropped =
        base::take_entries(pending_, [&](const PendingOffer& offer) { return offer.outbox.same_queue(outbox); });
    report_dropped(events, dropped, OFFER_WITHDRAWN);
    std::size_t freed = 0;
    for (const auto& [_, offer] : dropped) freed += pending_cost(offer);
    // The offers are destroyed first, so the memory they held is free when the heap is trimmed.
    dropped.clear();
    give_back_heap(freed);
}

std::size_t Transfers::pending_count() { return pending_.lock()->size(); }

// FileCanceled is emitted only when a reason is given.
void Transfers::finish_transfer(const TransferId& id, const std::optional<std::string>& reason) {
    (void)take_inbox(id);
    remove_job_file(id);
    if (reason) {
        base::emit(events, base::event::FileCanceled{core::filetransfer::transfer_id_hex(id), *reason});
    }
}

// Removes the receive side of a transfer: the .part data, the .meta record and the inbox.
void Transfers::discard_partial(const TransferId& id) {
    remove_quietly(part_path(id));
    remove_meta_file(id);
    (void)take_inbox(id);
}

void Transfers::remove_job_file(const TransferId& id) { remove_quietly(job_path(id)); }
void Transfers::remove_meta_file(const TransferId& id) { remove_quietly(meta_path(id)); }

bool Transfers::write_job(const SendJob& job) {
    const auto text = format_job(job);
    return text && base::write_replacing(job_path(job.id), *text).has_value();
}

bool Transfers::write_meta(const TransferId& id, const ReceiveMeta& meta) {
    const auto text = format_meta(meta);
    return text && base::write_replacing(meta_path(id), *text).has_value();
}

void Transfers::record_done(const TransferId& id, const ReceiveMeta& meta) {
    const auto done = done_path(id);
    std::error_code ec;
    // Renaming turns the .meta record into the .done one without writing it again.
    std::filesystem::rename(meta_path(id), done, ec);
    // No `.meta` to turn (it could not be written): the record is written afresh.
    if (ec) {
        if (const auto text = format_meta(meta)) (void)base::write_replacing(done, *text);
    }
    // Dated by the save, not by the start of the transfer.
    (void)::utimensat(AT_FDCWD, done.c_str(), nullptr, 0);
    // Lets was_saved answer later checks without reading the .done file.
    saved_.lock()->insert_or_assign(id, meta.sha);
}

bool Transfers::was_saved(const TransferId& id, const Sha256Digest& sha) {
    {
        auto map = saved_.lock();
        // A remembered digest decides alone: a mismatch returns false without looking at the .done
        // file.
        if (auto it = map->find(id); it != map->end()) return it->second == sha;
    }
    const auto text = base::read_text_file(done_path(id));
    if (!text) return false;
    const auto meta = parse_meta(*text);
    return meta && meta->sha == sha;
}

bool Transfers::was_saved(const TransferId& id) {
    // Any remembered id or any .done file with a well-formed sha counts, whatever the digest.
    if (saved_.lock()->count(id) != 0) return true;
    const auto text = base::read_text_file(done_path(id));
    return text && parse_meta(*text).has_value();
}

void Transfers::sweep_records() {
    const auto now = std::filesystem::file_time_type::clock::now();
    std::error_code ec;
    std::filesystem::directory_iterator it(recv_dir, ec);
    // An error opening or advancing the iterator ends the loop; files not reached stay in place.
    for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        const auto& p = it->path();
        const auto ext = p.extension();
        std::chrono::hours age{0};
        // Unfinished receive files and temporaries age out after STALE_PARTIAL_AGE, .done records
        // after DONE_RECORD_AGE; every other file is left alone.
        if (ext == ".part" || ext == ".meta" || ext == ".tmp") {
            age = STALE_PARTIAL_AGE;
        } else if (ext == ".done") {
            age = DONE_RECORD_AGE;
        } else {
            continue;
        }
        std::error_code time_ec;
        const auto written = std::filesystem::last_write_time(p, time_ec);
        // Age counts from the last write, so a .done file counts from the save that record_done
        // dated.
        if (!time_ec && now - written > age) remove_quietly(p);
    }
    // Copies staged for a save onto another file system whose save never finished
    // (the program ended during it): hidden, named "." + hex + ".part".
    std::filesystem::directory_iterator saves(save_dir, ec);
    for (; !ec && saves != std::filesystem::directory_iterator(); saves.increment(ec)) {
        const auto name = saves->path().filename().string();
        // Only 38-character names match: a dot, 32 characters that parse as a transfer id, then
        // ".part"; other files in the save folder are never touched.
        if (name.size() != 1 + 32 + 5 || name.front() != '.' || !name.ends_with(".part") ||
            !core::filetransfer::parse_transfer_id(std::string_view(name).substr(1, 32))) {
            continue;
        }
        std::error_code time_ec;
        const auto written = std::filesystem::last_write_time(saves->path(), time_ec);
        if (!time_ec && now - written > STALE_PARTIAL_AGE) remove_quietly(saves->path());
    }
}

namespace {

// The XDG_DOWNLOAD_DIR line of user-dirs.dirs: a "$HOME/..." or an absolute value.
std::optional<std::filesystem::path> user_dirs_download(const std::filesystem::path& home) {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    const auto file = (config && *config ? std::filesystem::path(config) : home / ".config") / "user-dirs.dirs";
    auto text = base::read_text_file(file);
    if (!text) return std::nullopt;
    std::optional<std::filesystem::path> found;
    for (auto line : base::split_lines(*text)) {
        line = base::trim(line);
        constexpr std::string_view key = "XDG_DOWNLOAD_DIR=\"";
        // Requires the key and a closing quote ending the line, so `value` is the text between the
        // quotes.
        if (!line.starts_with(key) || line.size() < key.size() + 1 || !line.ends_with('"')) continue;
        const auto value = line.substr(key.size(), line.size() - key.size() - 1);
        // "$HOME/Downloads" gives home/Downloads; a relative value is ignored, and a later
        // matching line overrides an earlier one.
        if (value.starts_with("$HOME/")) {
            found = home / std::string(value.substr(6));
        } else if (value.starts_with('/')) {
            found = std::filesystem::path(std::string(value));
        }
    }
    return found;
}

}  // namespace

std::filesystem::path default_save_dir() {
    const auto home = base::home_dir();
    // The variable wins only when it holds an absolute path; a relative one falls through to the
    // other sources.
    if (const char* xdg = std::getenv("XDG_DOWNLOAD_DIR"); xdg && *xdg == '/')
        return std::filesystem::path(xdg) / SAVE_FOLDER;
    // Without a home folder, the path is relative to the working directory.
    if (!home) return std::filesystem::path(".") / "Downloads" / SAVE_FOLDER;
    if (auto dir = user_dirs_download(*home)) return *dir / SAVE_FOLDER;
    return *home / "Downloads" / SAVE_FOLDER;
}

std::shared_ptr<Transfers> make_transfers(const std::filesystem::path& data_dir, const std::filesystem::path& save_dir,
                                          base::EventSender events) {
    auto prefs = load_receive_prefs(data_dir / RECEIVE_PREFS_FILE);
    const auto base = data_dir / "transfers";
    // A failure to create a folder is ignored here.
    for (const auto& dir : {base, base / "send", base / "recv"}) (void)base::create_private_dir(dir);
    auto t = std::make_shared<Transfers>(base / "send", base / "recv", save_dir, std::move(events), std::move(prefs));
    // Clears stale files from earlier runs before any caller holds the object.
    t->sweep_records();
    return t;
}

// Removes the id from both tables and deletes its .part, .meta and .job files; the peer is told
// through the inbox's outbox, or the offer's when there is none.
bool cancel_transfer(Transfers& t, std::string_view transfer_id) {
    const auto id = core::filetransfer::parse_transfer_id(transfer_id);
    if (!id) return false;
    auto removed = t.take_inbox(*id);
    auto offer = t.take_pending(*id);
    remove_quietly(t.part_path(*id));
    remove_quietly(t.meta_path(*id));
    remove_quietly(t.job_path(*id));
    if (removed && removed->outbox) tell_canceled(t, *id, std::move(*removed->outbox));
    else if (offer) tell_canceled(t, *id, std::move(offer->outbox));
    offer.reset();
    // A transfer that was only a waiting offer is still removed and the peer told, but the call
    // returns false and emits no event.
    if (!removed) return false;
    removed.reset();  // closes the inbox: the local task ends at its next look
    base::emit(t.events, base::event::FileCanceled{core::filetransfer::transfer_id_hex(*id), "canceled"});
    return true;
}

bool set_receive_mode(Transfers& t, const std::string& device_id, std::string_view mode_text) {
    const auto mode = parse_receive_mode(mode_text);
    if (!mode) return false;
    t.store_receive_mode(device_id, *mode);
    return true;
}

std::string get_receive_mode(Transfers& t, const std::string& device_id) {
    return receive_mode_text(t.receive_mode(device_id));
}

}  // namespace desktop::transfer
