// Incoming file transfers: offers from a session, the accept and decline commands,
// and the receive task that writes the `.part` file, checks it against the offered
// SHA-256 and saves it under a free name in the save folder.
//
// Threads: `handle_offer` runs in a session's read loop, on its strand, for every
// offer the session receives, and never waits;
// `accept_file` and `decline_file` on the command dispatcher's thread. Each receive
// task is a detached coroutine on a strand of the stored runtime; its disk work runs
// on the blocking pool.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "transfer/transfers.hpp"

namespace desktop::transfer {

inline constexpr unsigned NAME_SUFFIX_LIMIT = 9999;

void handle_offer(Transfers& t, const std::string& peer, const core::filetransfer::Offer& offer,
                  const base::Outbox& outbox);

// False when `transfer_id` names no waiting offer.
bool accept_file(const std::shared_ptr<Transfers>& t, std::string_view transfer_id);
bool decline_file(const std::shared_ptr<Transfers>& t, std::string_view transfer_id);

// What `receive_task` works from: the offer as accepted and where the data resumes.
struct IncomingFile {
    TransferId id{};
    std::string from;
    std::string name;
    std::uint64_t size = 0;
    Sha256Digest sha256{};
    std::uint64_t offset = 0;
    // The digest comes after the last chunk; `sha256` is then the offer's version tag.
    bool digest_at_end = false;
};

// False, starting nothing, when the caps on incoming transfers are reached.
bool start_receive(const std::shared_ptr<Transfers>& t, IncomingFile file, base::Outbox outbox);
asio::awaitable<void> receive_task(std::shared_ptr<Transfers> t, IncomingFile file, base::Outbox outbox,
                                   InboxReceiver inbox);

}  // namespace desktop::transfer
