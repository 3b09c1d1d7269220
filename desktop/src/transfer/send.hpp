// Outgoing file transfers: the `send_file` command, the send task that hashes,
// offers and streams one file to one peer, and the resumption of unfinished jobs
// when a session with their peer starts.
//
// Threads: `send_file` runs on the command dispatcher's thread; `resume_jobs` in a
// session, on its strand, right after the session has registered and sent its
// trust list. Each send task is a detached coroutine on a strand of the
// runtime stored in `Transfers`; its disk work runs on the blocking pool.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "transfer/transfer_error.hpp"
#include "transfer/transfers.hpp"

namespace desktop::transfer {

inline constexpr std::size_t CHUNK_SIZE = 1u << 20;

// At most this many files in one `send_files`: as many as a receiver takes in at
// once from one device, so that files resumed together after a break all fit.
inline constexpr std::size_t MAX_FILES_PER_SEND = MAX_INCOMING_PER_PEER;

// One file of a `send_files` request, as the page shows it.
struct StartedSend {
    std::string transfer_id;  // 32 hex digits
    std::string name;         // as offered
    bool operator==(const StartedSend&) const = default;
};

// Every regular file `paths` name, a folder's found through its whole tree without
// following links, sent one after another, each as a transfer of its own under its
// own name; in path order. Nothing starts when any path is refused.
tl::expected<std::vector<StartedSend>, TransferError> send_files(const std::shared_ptr<Transfers>& t,
                                                                 const std::string& device_id,
                                                                 std::optional<base::Outbox> session,
                                                                 const std::vector<std::string>& paths);

// The new transfer's id as 32 hex digits, or why the file was refused.
// `session` is the outbox of the device's live session, none when it has none.
tl::expected<std::string, TransferError> send_file(const std::shared_ptr<Transfers>& t, const std::string& device_id,
                                                   std::optional<base::Outbox> session, const std::string& path);

// Registers the job's inbox (replacing any for its id) and starts its task.
void start_send(const std::shared_ptr<Transfers>& t, SendJob job, base::Outbox outbox);

asio::awaitable<void> send_task(std::shared_ptr<Transfers> t, SendJob job, base::Outbox outbox,
                                InboxReceiver inbox);

// SHA-256 of the file, computed on the blocking pool.
asio::awaitable<tl::expected<Sha256Digest, base::IoError>> hash_file(std::filesystem::path path);

// Restarts every `.job` for `peer` with a clone of that session's outbox.
void resume_jobs(Transfers& t, const std::string& peer, const base::Outbox& outbox);

namespace detail {
// Starts a transfer coroutine on a strand of the stored runtime (the blocking pool
// when none is stored yet), detached; an escaping exception is logged.
void spawn_transfer_task(Transfers& t, asio::awaitable<void> task, const char* what);
}  // namespace detail

}  // namespace desktop::transfer
