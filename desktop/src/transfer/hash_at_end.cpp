/*
 * Turns a file's stat into a key and a version tag, and keeps three tables under separate locks.
 * The announced-offer queue drops its oldest entry when full. The expected table pairs each
 * transfer id with the peer and a one-slot digest channel. The digest memory evicts its least
 * recently used entry. `deliver` copies a task's sender under the lock and sends only after
 * releasing it.
 */
#include "transfer/hash_at_end.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>

#include "crypto/crypto.hpp"

namespace desktop::transfer {

using core::filetransfer::Sha256Digest;
using core::filetransfer::TransferId;

namespace {

FileKey key_of(const struct stat& st) noexcept {
    // Modification time becomes nanoseconds: 2 s and 5 ns give 2000000005.
    return FileKey{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                   static_cast<std::uint64_t>(st.st_size),
                   static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

}  // namespace

std::optional<FileKey> file_key(int fd) noexcept {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::nullopt;
    return key_of(st);
}

std::optional<FileKey> file_key(const char* path) noexcept {
    struct stat st {};
    if (::stat(path, &st) != 0) return std::nullopt;
    return key_of(st);
}

Sha256Digest version_tag(const FileKey& key) {
    static constexpr char LABEL[] = "morrowfeld file version";
    core::crypto::Sha256 sha;
    // `sizeof LABEL - 1` leaves out the terminating NUL.
    sha.update({reinterpret_cast<const std::uint8_t*>(LABEL), sizeof LABEL - 1});
    for (const std::uint64_t v : {key.device, key.inode, key.size, static_cast<std::uint64_t>(key.mtime_ns)}) {
        std::array<std::uint8_t, 8> b{};
        // Big-endian, most significant byte first, so equal keys always hash to the same tag.
        for (int i = 0; i < 8; ++i) b[i] = static_cast<std::uint8_t>(v >> (56 - 8 * i));
        sha.update(b);
    }
    return sha.finish();
}

void HashAtEnd::announce(const TransferId& id, const std::string& peer) {
    auto table = announced_.lock();
    // At ANNOUNCED_KEPT entries the oldest is dropped first, so the 257th announcement evicts the
    // first.
    if (table->size() >= ANNOUNCED_KEPT) table->pop_front();
    table->emplace_back(id, peer);
}

bool HashAtEnd::take_announced(const TransferId& id, const std::string& peer) {
    auto table = announced_.lock();
    // Both id and peer must match, and only the first match is erased.
    const auto it = std::find(table->begin(), table->end(), std::pair{id, peer});
    if (it == table->end()) return false;
    table->erase(it);
    return true;
}

HashAtEnd::Receiver HashAtEnd::expect(const TransferId& id, const std::string& peer) {
    // Capacity 1 holds exactly one digest for the waiting task.
    auto channel = base::make_channel<Sha256Digest>(1);
    auto& rx = channel.second;
    // The older task's sender goes after the lock is released.
    auto replaced = expected_.apply([&](auto& table) {
        std::optional<Expected> old;
        if (auto it = table.find(id); it != table.end()) old = base::extract_value(table, it);
        table.emplace(id, Expected{peer, std::move(channel.first)});
        return old;
    });
    return std::move(rx);
}

void HashAtEnd::forget(const TransferId& id, const Receiver& rx) {
    auto gone = expected_.apply([&](auto& table) {
        std::optional<Expected> old;
        // An entry is removed only if it still feeds this receiver, so a task replaced by a newer
        // `expect` leaves the newer entry alone.
        if (auto it = table.find(id); it != table.end() && rx.fed_by(it->second.tx)) {
            old = base::extract_value(table, it);
        }
        return old;
    });
}

void HashAtEnd::deliver(const TransferId& id, const std::string& peer, const Sha256Digest& sha) {
    std::optional<base::Sender<Sha256Digest>> tx;
    {
        auto table = expected_.lock();
        if (auto it = table->find(id); it != table->end() && it->second.peer == peer) tx = it->second.tx;
    }
    // Full: the task has its digest already, and a second one from the peer is not kept.
    if (tx) (void)tx->try_send(sha);
}

std::optional<Sha256Digest> HashAtEnd::known_digest(const FileKey& key) {
    auto d = digests_.lock();
    auto it = d->by_key.find(key);
    if (it == d->by_key.end()) return std::nullopt;
    // A hit refreshes the entry's use stamp, so it counts as recent.
    it->second.second = ++d->next_use;
    return it->second.first;
}

void HashAtEnd::remember_digest(const FileKey& key, const Sha256Digest& sha) {
    auto d = digests_.lock();
    d->by_key[key] = {sha, ++d->next_use};
    if (d->by_key.size() <= DIGESTS_KEPT) return;
    // A linear scan for the smallest use stamp, over at most DIGESTS_KEPT + 1 entries.
    const auto oldest = std::min_element(d->by_key.begin(), d->by_key.end(), [](const auto& a, const auto& b) {
        return a.second.second < b.second.second;
    });
    d->by_key.erase(oldest);
}

}  // namespace desktop::transfer
