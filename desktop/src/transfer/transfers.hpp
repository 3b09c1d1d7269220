// The file-transfer service shared by every Control clone, every session and every
// transfer task: its folders, the records that let an interrupted transfer resume,
// the per-device receive preference, the inboxes of running transfer tasks and the
// offers waiting for the user.
//
// Each of the four locks (`receive_prefs`, `runtime`, `inboxes`, `pending`) is held
// for one lookup or update and never across a wait; no operation here holds two at
// once. The only nesting allowed is Control's `sessions` before `inboxes` (a session
// ending).
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <asio/any_io_executor.hpp>

#include "filetransfer/file_message.hpp"
#include "node/channel.hpp"
#include "node/event.hpp"
#include "node/guarded.hpp"
#include "node/session.hpp"
#include "transfer/text.hpp"

namespace desktop::transfer {

using core::filetransfer::FileMessage;
using core::filetransfer::Sha256Digest;

inline constexpr std::size_t INBOX_CAPACITY = 8;
inline constexpr const char* kReceivePrefsFile = "receive-prefs";
inline constexpr const char* kSaveFolder = "Morrowfeld";

using Inbox = node::Sender<FileMessage>;
using InboxReceiver = node::Receiver<FileMessage>;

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
// Caller holds the `receive_prefs` lock.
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
    node::Outbox outbox;  // the session that received the offer
    std::uint64_t size = 0;
    Sha256Digest sha256{};
    std::uint64_t offset = 0;  // the resume point found when the offer arrived
};

struct InboxEntry {
    Inbox inbox;       // the only lasting sender: removing the entry closes the inbox
    std::string peer;  // the device at the other end
    // The outbox of the session the task talks to, so that a cancel made here
    // reaches the other device; empty where no session is involved.
    std::optional<node::Outbox> outbox;
};

struct Transfers : std::enable_shared_from_this<Transfers> {
    std::filesystem::path send_dir;
    std::filesystem::path recv_dir;
    std::filesystem::path save_dir;
    node::EventSender events;
    node::Guarded<ReceivePrefs> receive_prefs;
    node::Guarded<std::optional<asio::any_io_executor>> runtime;
    node::Guarded<std::map<TransferId, InboxEntry>> inboxes;
    node::Guarded<std::map<TransferId, PendingOffer>> pending;
    // Ids of the files saved in this run: a repeated offer of one (its sender never
    // saw the answer) is answered at once. Taken alone, like the other locks.
    node::Guarded<std::set<TransferId>> saved;

    Transfers(std::filesystem::path send, std::filesystem::path recv, std::filesystem::path save,
              node::EventSender ev, ReceivePrefs prefs);

    std::filesystem::path job_path(const TransferId& id) const;
    std::filesystem::path meta_path(const TransferId& id) const;
    std::filesystem::path part_path(const TransferId& id) const;

    void set_runtime(asio::any_io_executor ex);
    std::optional<asio::any_io_executor> stored_runtime();

    // A new inbox registered for `id` (replacing, and so closing, an older one);
    // the returned receiver goes to the transfer task, which talks to `peer`
    // through `outbox`.
    InboxReceiver open_inbox(const TransferId& id, const std::string& peer,
                             std::optional<node::Outbox> outbox = std::nullopt);
    // A clone of the inbox of `id` when it belongs to `peer`; held only while one
    // message is queued.
    std::optional<Inbox> inbox_for(const TransferId& id, const std::string& peer);
    // True while the entry of `id` still feeds `rx`: a task whose entry was removed
    // or replaced stops acting on what was queued before.
    bool owns_inbox(const TransferId& id, const InboxReceiver& rx);

    // The end of an outgoing transfer: inbox entry and `.job` gone; `file_canceled`
    // when a reason is given.
    void finish_transfer(const TransferId& id, const std::optional<std::string>& reason);
    // What an incoming transfer left: `.part`, `.meta` and the inbox entry.
    void discard_partial(const TransferId& id);
    void drop_peer_inboxes(const std::string& device_id);
    void remove_job_file(const TransferId& id);
    void remove_meta_file(const TransferId& id);

    // Writes the record through its temporary sibling; false when refused or failed.
    bool write_job(const SendJob& job);
    bool write_meta(const TransferId& id, const ReceiveMeta& meta);
};

// Builds the service at start-up: loads `receive-prefs` from the data folder,
// creates `transfers/send` and `transfers/recv` (failures ignored) and sets the
// save folder (not created).
std::shared_ptr<Transfers> make_transfers(const std::filesystem::path& data_dir, const std::filesystem::path& save_dir,
                                          node::EventSender events);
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
