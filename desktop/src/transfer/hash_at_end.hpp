// What lets a transfer between two devices of this program stream at once, its
// SHA-256 following the last chunk instead of preceding the offer: the offers a
// peer announced as deferred, the digests that arrive for running receive tasks,
// and the sender's memory of digests it has computed, so that a file sent again
// unchanged (to any peer) needs no hashing before its offer.
//
// Threads: any; each table has its own lock, held for one lookup or update.
// Bounds: a peer can make this hold at most ANNOUNCED_KEPT announcements in all
// (the oldest go first) and one digest per running receive task; the digest
// memory keeps the DIGESTS_KEPT most recent files.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include "filetransfer/file_message.hpp"
#include "base/channel.hpp"
#include "base/guarded.hpp"

namespace desktop::transfer {

// Which file, as far as its digest goes: the same device, inode, size and
// modification time (in nanoseconds) mean the same bytes.
struct FileKey {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    std::int64_t mtime_ns = 0;
    auto operator<=>(const FileKey&) const = default;
};

// The stat of an open descriptor, or of the file at a path, as a key; none when
// the stat fails.
std::optional<FileKey> file_key(int fd) noexcept;
std::optional<FileKey> file_key(const char* path) noexcept;

// What an offer whose digest comes at the end carries in its digest field: a tag
// of the file's version, so that the receiver resumes a `.part` only for the same
// version (a file changed in between starts again from 0).
core::filetransfer::Sha256Digest version_tag(const FileKey& key);

class HashAtEnd {
public:
    static constexpr std::size_t ANNOUNCED_KEPT = 256;
    static constexpr std::size_t DIGESTS_KEPT = 256;

    using Receiver = base::Receiver<core::filetransfer::Sha256Digest>;

    // `peer` said the offer of `id` it sends next carries no digest.
    void announce(const core::filetransfer::TransferId& id, const std::string& peer);
    // True, forgetting it, when `peer` announced the offer of `id` as deferred.
    bool take_announced(const core::filetransfer::TransferId& id, const std::string& peer);

    // Where the digest of `id` from `peer` arrives, for the receive task that waits
    // for it (replacing an older task's). The task calls `forget` as it ends.
    Receiver expect(const core::filetransfer::TransferId& id, const std::string& peer);
    void forget(const core::filetransfer::TransferId& id, const Receiver& rx);
    // A digest from `peer`; dropped unless a task of that peer expects one for `id`
    // and has none yet.
    void deliver(const core::filetransfer::TransferId& id, const std::string& peer,
                 const core::filetransfer::Sha256Digest& sha);

    std::optional<core::filetransfer::Sha256Digest> known_digest(const FileKey& key);
    void remember_digest(const FileKey& key, const core::filetransfer::Sha256Digest& sha);

private:
    struct Expected {
        std::string peer;
        base::Sender<core::filetransfer::Sha256Digest> tx;
    };
    base::Guarded<std::deque<std::pair<core::filetransfer::TransferId, std::string>>> announced_;
    base::Guarded<std::map<core::filetransfer::TransferId, Expected>> expected_;
    struct Digests {
        std::map<FileKey, std::pair<core::filetransfer::Sha256Digest, std::uint64_t>> by_key;
        std::uint64_t next_use = 0;
    };
    base::Guarded<Digests> digests_;
};

}  // namespace desktop::transfer
