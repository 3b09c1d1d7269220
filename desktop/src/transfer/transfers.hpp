// The file-transfer service shared by every Control clone, every session and every
// transfer task: its folders, the records that let an interrupted transfer resume,
// the per-device receive preference, the inboxes of running transfer tasks and the
// offers waiting for the user.
//
// Each of its locks (receive preferences, runtime, inboxes, pending offers, saved
// ids) is held for one lookup or update and never across a wait; no operation here
// holds two at once. The only nesting allowed is Control's `sessions` before the
// inboxes (a session ending).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <asio/any_io_executor.hpp>

#include "filetransfer/file_message.hpp"
#include "base/channel.hpp"
#include "base/event.hpp"
#include "base/guarded.hpp"
#include "base/sync_queues.hpp"
#include "base/text.hpp"
#include "transfer/hash_at_end.hpp"

namespace desktop::transfer {

using core::filetransfer::FileMessage;
using core::filetransfer::Sha256Digest;
using core::filetransfer::TransferId;

inline constexpr std::size_t INBOX_CAPACITY = 8;

// Bounds on what one trusted device can make this node hold. Each sits far above
// what a person sending files reaches (a drop of a whole folder of photos stays
// below them) and far below the descriptors, memory and disk a node has.
// Receive tasks running for one device, and for all devices together.
inline constexpr std::size_t MAX_INCOMING_PER_PEER = 256;
inline constexpr std::size_t MAX_INCOMING_TOTAL = 1024;
// Offers waiting for the user, from one device and from all together: how many,
// and the bytes they hold (names, and `PENDING_OFFER_COST` each for the rest). An
// offer past any of them is declined at once; the ones already waiting stay, as the
// user sees them in the order they came.
inline constexpr std::size_t MAX_PENDING_PER_PEER = 64;
inline constexpr std::size_t MAX_PENDING_BYTES_PER_PEER = std::size_t{1} << 20;
inline constexpr std::size_t MAX_PENDING_TOTAL = 256;
inline constexpr std::size_t MAX_PENDING_BYTES_TOTAL = std::size_t{4} << 20;
inline constexpr std::size_t PENDING_OFFER_COST = 256;
// Letting go of at least this many bytes of waiting offers at once hands the freed
// heap back to the system.
inline constexpr std::size_t TRIM_AFTER_DROPPING = std::size_t{256} << 10;
// A receive task that gets no chunk for this long ends, keeping its records: the
// sender's next offer of the id resumes. Well above the longest gap an honest
// sender leaves (it hashes the next file before it reads the next chunk).
inline constexpr std::chrono::minutes RECEIVE_IDLE_LIMIT{10};
// At start-up, records of transfers nobody has resumed for this long are removed.
inline constexpr std::chrono::hours STALE_PARTIAL_AGE{24 * 7};
// How long the record of a saved transfer answers a repeated offer with Done.
inline constexpr std::chrono::hours DONE_RECORD_AGE{24 * 30};

// The texts a refusal carries to the sender and to the page.
inline constexpr const char* TOO_MANY_INCOMING = "too many incoming transfers";
inline constexpr const char* TOO_MANY_OFFERS = "too many offers waiting";
inline constexpr const char* OFFER_WITHDRAWN = "device disconnected";
inline constexpr const char* RECEIVE_PREFS_FILE = "receive-prefs";
inline constexpr const char* SAVE_FOLDER = "Morrowfeld";

// True for the reasons with which a person ends a transfer ("declined", "canceled"),
// the words every device uses for them; any other reason a device gives is a
// failure, which the user is shown as one.
bool chosen_by_a_person(std::string_view reason) noexcept;

using Inbox = base::Sender<FileMessage>;
using InboxReceiver = base::Receiver<FileMessage>;

enum class ReceiveMode {
    Auto,    // "auto": received at once (the default)
    Prompt,  // "prompt": offered to the user first
};

const char* receive_mode_text(ReceiveMode m) noexcept;
// Exactly "auto" or "prompt"; anything else (other case, blanks) is none.
std::optional<ReceiveMode> parse_receive_mode(std::string_view text) noexcept;

struct ReceivePrefs {
    std::filesystem::path path;
    std::map<std::string, ReceiveMode> modes;  // absent means Auto
};

ReceivePrefs load_receive_prefs(const std::filesystem::path& path);
std::map<std::string, ReceiveMode> parse_receive_prefs_lines(std::string_view text);
// One "id\tmode\n" line per entry; ids holding a TAB or a line feed are left out.
std::string format_receive_prefs(const ReceivePrefs& prefs);
ReceiveMode receive_mode_for(const ReceivePrefs& prefs, const std::string& device_id);

// One outgoing transfer, kept on disk until it finishes.
struct SendJob {
    std::string path;
    std::string dest;
    std::string name;
    TransferId id{};
    std::uint64_t size = 0;
    bool operator==(const SendJob&) const = default;
};

// The description of an incoming transfer that a `.part` file belongs to.
struct ReceiveMeta {
    std::string name;
    std::string from;
    std::uint64_t size = 0;
    Sha256Digest sha{};
    bool operator==(const ReceiveMeta&) const = default;
};

// The record texts. Records have no escaping, so a field holding a line break
// would read back as something else: such a record is refused (none).
std::optional<std::string> format_job(const SendJob& job);
std::optional<std::string> format_meta(const ReceiveMeta& meta);
// None when a required field is missing or unusable.
std::optional<SendJob> parse_job(std::string_view text);
std::optional<ReceiveMeta> parse_meta(std::string_view text);

struct PendingOffer {
    std::string from;
    std::string name;
    base::Outbox outbox;  // the session that received the offer
    std::uint64_t size = 0;
    Sha256Digest sha256{};
    std::uint64_t offset = 0;  // the resume point found when the offer arrived
    bool digest_at_end = false;  // the digest comes after the last chunk
};

struct InboxEntry {
    Inbox inbox;       // the only lasting sender: removing the entry closes the inbox
    std::string peer;  // the device at the other end
    // The outbox of the session the task talks to, so that a cancel made here
    // reaches the other device; empty where no session is involved.
    std::optional<base::Outbox> outbox;
    bool incoming = false;  // a receive task's: counted against the caps
};

// The bounds above, per service; tests make them small.
struct ReceiveLimits {
    std::size_t incoming_per_peer = MAX_INCOMING_PER_PEER;
    std::size_t incoming_total = MAX_INCOMING_TOTAL;
    std::size_t pending_per_peer = MAX_PENDING_PER_PEER;
    std::size_t pending_bytes_per_peer = MAX_PENDING_BYTES_PER_PEER;
    std::size_t pending_total = MAX_PENDING_TOTAL;
    std::size_t pending_bytes_total = MAX_PENDING_BYTES_TOTAL;
    std::chrono::steady_clock::duration idle = RECEIVE_IDLE_LIMIT;
};

// The service's tables are reached only through its methods. A method that takes
// entries out (an inbox or an offer going) moves them out under the table's lock and
// lets them go after releasing it: an inbox or an outbox closing wakes the task at
// its other end, which may come straight back into these tables.
class Transfers : public std::enable_shared_from_this<Transfers> {
public:
    std::filesystem::path send_dir;
    std::filesystem::path recv_dir;
    std::filesystem::path save_dir;
    base::EventSender events;
    // Set before the node starts; read by every task afterwards.
    ReceiveLimits limits;
    // The feature bits the device's live session announced; none while it has no
    // session or has announced nothing yet. Unset (no node), every peer counts as
    // one that speaks only the base vocabulary. Set before the node starts.
    std::function<std::optional<std::uint64_t>(const std::string& device_id)> peer_features;
    HashAtEnd hash_at_end;

    Transfers(std::filesystem::path send, std::filesystem::path recv, std::filesystem::path save,
              base::EventSender ev, ReceivePrefs prefs);

    std::filesystem::path job_path(const TransferId& id) const;
    std::filesystem::path meta_path(const TransferId& id) const;
    std::filesystem::path part_path(const TransferId& id) const;
    // The record of a saved transfer: the `.meta` renamed once the file is saved.
    std::filesystem::path done_path(const TransferId& id) const;

    void set_runtime(asio::any_io_executor ex);
    std::optional<asio::any_io_executor> stored_runtime();

    ReceiveMode receive_mode(const std::string& device_id);
    // Remembers `mode` for the device (Auto by leaving it out) and rewrites the
    // `receive-prefs` file; a failed write keeps the change in memory only.
    void store_receive_mode(const std::string& device_id, ReceiveMode mode);

    // A new inbox registered for `id` (replacing, and so closing, an older one);
    // the returned receiver goes to the transfer task, which talks to `peer`
    // through `outbox`.
    InboxReceiver open_inbox(const TransferId& id, const std::string& peer,
                             std::optional<base::Outbox> outbox = std::nullopt);
    // A clone of the inbox of `id` when it belongs to `peer`; held only while one
    // message is queued.
    std::optional<Inbox> inbox_for(const TransferId& id, const std::string& peer);
    // True while the entry of `id` still feeds `rx`: a task whose entry was removed
    // or replaced stops acting on what was queued before.
    bool owns_inbox(const TransferId& id, const InboxReceiver& rx);
    // True while any task's entry is registered for `id`.
    bool has_inbox(const TransferId& id);
    // An inbox for a receive task from `peer`, or none when that would pass
    // `limits` (a task taking over the same id counts once).
    std::optional<InboxReceiver> open_incoming(const TransferId& id, const std::string& peer, base::Outbox outbox);
    // Removes the entry of `id` when it still feeds `rx`.
    void release_inbox(const TransferId& id, const InboxReceiver& rx);
    // Removes the entry of `id`, whichever task it feeds. Letting the returned entry
    // go closes that task's inbox: it ends at its next look.
    std::optional<InboxEntry> take_inbox(const TransferId& id);
    void drop_peer_inboxes(const std::string& device_id);

    // Keeps `offer` for the user, replacing one of the same id from its device;
    // false, keeping nothing, when that would pass `limits` (the caller declines it).
    bool keep_pending(const TransferId& id, PendingOffer offer);
    // The waiting offer of `id`, no longer waiting; none when there is none.
    std::optional<PendingOffer> take_pending(const TransferId& id);
    // The session whose outbox this is has ended: its waiting offers go, each with
    // `file_canceled`, and accepting one finds nothing.
    void drop_session_offers(const base::Outbox& outbox);
    std::size_t pending_count();

    // The end of an outgoing transfer: inbox entry and `.job` gone; `file_canceled`
    // when a reason is given.
    void finish_transfer(const TransferId& id, const std::optional<std::string>& reason);
    // What an incoming transfer left: `.part`, `.meta` and the inbox entry.
    void discard_partial(const TransferId& id);
    void remove_job_file(const TransferId& id);
    void remove_meta_file(const TransferId& id);

    // Writes the record through its temporary sibling; false when refused or failed.
    bool write_job(const SendJob& job);
    bool write_meta(const TransferId& id, const ReceiveMeta& meta);

    // The `.meta` of a saved transfer becomes its done record, dated now, so that
    // the same transfer offered again (after a restart too) is answered with Done.
    void record_done(const TransferId& id, const ReceiveMeta& meta);
    // True when `id` was saved here with this digest.
    bool was_saved(const TransferId& id, const Sha256Digest& sha);
    // True when `id` was saved here, whatever its digest: for an offer whose digest
    // comes at the end (the id is the sender's own random one).
    bool was_saved(const TransferId& id);
    // Removes what nobody can resume any more: `.part`, `.meta` and staging files
    // (also a save's copy left in `save_dir`) older than `STALE_PARTIAL_AGE`, done
    // records older than `DONE_RECORD_AGE`.
    void sweep_records();

private:
    base::Guarded<ReceivePrefs> receive_prefs_;
    base::Guarded<std::optional<asio::any_io_executor>> runtime_;
    base::Guarded<std::map<TransferId, InboxEntry>> inboxes_;
    base::Guarded<std::map<TransferId, PendingOffer>> pending_;
    // Ids and digests of the files saved in this run, beside their done records
    // (which may fail to be written): a repeated offer of one (its sender never saw
    // the answer) is answered at once. Taken alone, like the other locks.
    base::Guarded<std::map<TransferId, Sha256Digest>> saved_;
};

// Builds the service at start-up: loads `receive-prefs` from the data folder,
// creates `transfers/send` and `transfers/recv` (failures ignored), removes stale
// records and sets the save folder (not created).
std::shared_ptr<Transfers> make_transfers(const std::filesystem::path& data_dir, const std::filesystem::path& save_dir,
                                          base::EventSender events);
// The user's download folder + "Morrowfeld": XDG_DOWNLOAD_DIR when set to an
// absolute path, else the XDG_DOWNLOAD_DIR line of user-dirs.dirs ($HOME expanded),
// else $HOME/Downloads (./Downloads without a home).
std::filesystem::path default_save_dir();

// The engine side of the page's commands.
// A cancel of a running transfer or of a pending offer also sends the other device
// `FileMessage::Cancel` "canceled": a sender waits for the receiver's answer before
// it counts a file as sent, so without it a file canceled on the receiving side
// would be offered again at the next connection.
bool cancel_transfer(Transfers& t, std::string_view transfer_id);
bool set_receive_mode(Transfers& t, const std::string& device_id, std::string_view mode);
std::string get_receive_mode(Transfers& t, const std::string& device_id);

}  // namespace desktop::transfer
