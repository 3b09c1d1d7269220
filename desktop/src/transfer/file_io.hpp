// Plain file operations of the transfer tasks and the pool they run on. Every call
// here blocks; the tasks reach them only through `run_blocking` (blocking.hpp), so
// no runtime thread ever waits on the disk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "crypto/crypto.hpp"
#include "filetransfer/file_message.hpp"
#include "base/fd.hpp"
#include "base/text.hpp"

namespace desktop::transfer {

using core::filetransfer::Sha256Digest;

// Process-wide allocator setting for programs that run transfers: keeps chunk-sized
// buffers (1 MiB, made on one thread and freed on another) in the heap, where a
// freed one is reused warm, instead of each being mapped, faulted in page by page
// and unmapped; and few heaps, so that freed buffers are found again by whichever
// thread allocates next. Call once at start-up, before any thread is started.
void keep_chunk_buffers_in_heap() noexcept;
// Process-wide: the soft limit on open descriptors raised to the hard limit, so
// that files and trusted sessions keep their room while a peer uses many. Call once
// at start-up; a failure leaves the limit as it was.
void raise_open_file_limit() noexcept;

tl::expected<base::FileHandle, base::IoError> open_for_reading(const std::filesystem::path& path);
// `offset` 0: created or truncated; otherwise the existing file opened to append.
tl::expected<base::FileHandle, base::IoError> open_part(const std::filesystem::path& path, std::uint64_t offset);
tl::expected<void, base::IoError> seek_to(const base::FileHandle& f, std::uint64_t offset);
// One read of at most `max` bytes; empty at the end of the file.
tl::expected<std::vector<std::uint8_t>, base::IoError> read_some(const base::FileHandle& f, std::size_t max);
// One read of at most `max` bytes into `buf`, which then holds exactly the bytes
// read (none at the end of the file). Its memory is read over, never cleared
// first: a buffer that held `max` bytes before costs no zero-filling.
tl::expected<void, base::IoError> read_into(const base::FileHandle& f, std::vector<std::uint8_t>& buf,
                                            std::size_t max);
tl::expected<void, base::IoError> write_all(const base::FileHandle& f, std::span<const std::uint8_t> data);
// Appends `data` to the existing file at `path`, holding it open only for the call.
tl::expected<void, base::IoError> append_part(const std::filesystem::path& path, std::span<const std::uint8_t> data);
// Appends the buffers in order with as few system calls as they allow, holding the
// file open only for the call: how many of them were written whole, and the error
// that stopped the rest, if any.
std::pair<std::size_t, tl::expected<void, base::IoError>> append_part_all(
    const std::filesystem::path& path, std::span<const std::vector<std::uint8_t>> buffers);

// SHA-256 of the whole file, read in pieces of `buffer_size` bytes.
tl::expected<Sha256Digest, base::IoError> hash_file_blocking(const std::filesystem::path& path,
                                                       std::size_t buffer_size = 1u << 20);
// The first `length` bytes of the file fed into `sha`: how a resumed `.part`'s
// prefix enters the digest its new chunks continue. A shorter file is an error.
tl::expected<void, base::IoError> hash_prefix_blocking(const std::filesystem::path& path, std::uint64_t length,
                                                       core::crypto::Sha256& sha, std::size_t buffer_size = 1u << 20);
Sha256Digest digest_of(core::crypto::Sha256& sha);

// The save step: `part` moved into `save_dir` under a free name, never over an
// existing entry. `offered` is the name as the peer sent it. A save folder on
// another file system gets a flushed copy first, moved the same way; the `.part`
// goes only once the copy is in place, and a failed copy leaves nothing behind.
tl::expected<std::filesystem::path, base::IoError> save_into(const std::filesystem::path& part,
                                                       const std::filesystem::path& save_dir,
                                                       std::string_view offered, unsigned suffix_limit);

// The name a peer's offered name is saved under before numbering: its final
// component only ("file" for an empty one, "." or ".."), NUL bytes replaced and
// cut to what a file name can hold.
std::string disk_name(std::string_view offered);
// "{stem} ({n}).{ext}", or "{stem} ({n})" when the name has no extension.
std::string numbered_name(std::string_view name, unsigned n);

// Text with every byte sequence that is not UTF-8 replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

}  // namespace desktop::transfer
