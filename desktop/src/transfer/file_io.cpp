#include "transfer/file_io.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <limits>
#include <optional>
#include <system_error>

#include "crypto/crypto.hpp"
#include "transfer/blocking.hpp"
#include "wire/large_buffer.hpp"

namespace desktop::transfer {
namespace {

base::IoError last_error() { return base::IoError::from_errno(errno); }

// Bytes a file name may hold on the file systems this runs on.
constexpr std::size_t FILE_NAME_MAX = 255;
// Room kept for the longest numbered suffix, " (9999)".
constexpr std::size_t SUFFIX_ROOM = 7;
// An extension longer than this is not kept when a name must be cut.
constexpr std::size_t KEPT_EXTENSION = 32;

// Length of the valid UTF-8 sequence at the start of `s`, or 0 when there is none.
std::size_t utf8_sequence(std::string_view s) {
    const auto b0 = static_cast<unsigned char>(s[0]);
    if (b0 < 0x80) return 1;
    std::size_t len = 0;
    std::uint32_t cp = 0;
    if ((b0 & 0xE0) == 0xC0) {
        len = 2;
        cp = b0 & 0x1F;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3;
        cp = b0 & 0x0F;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4;
        cp = b0 & 0x07;
    } else {
        return 0;
    }
    if (s.size() < len) return 0;
    for (std::size_t i = 1; i < len; ++i) {
        const auto b = static_cast<unsigned char>(s[i]);
        if ((b & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b & 0x3F);
    }
    const bool overlong = (len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000);
    if (overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return len;
}

// The longest prefix of `s` of at most `max` bytes that ends on a character boundary.
std::string_view cut_utf8(std::string_view s, std::size_t max) {
    if (s.size() <= max) return s;
    std::size_t end = max;
    while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
    return s.substr(0, end);
}

// Stem and extension at the last "." (none when there is no "." or the only one
// opens the name).
struct SplitName {
    std::string_view stem;
    std::optional<std::string_view> ext;
};

SplitName split_name(std::string_view name) {
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return {name, std::nullopt};
    return {name.substr(0, dot), name.substr(dot + 1)};
}

bool entry_exists(const std::filesystem::path& p) {
    std::error_code ec;
    return std::filesystem::exists(p, ec);
}

// Moves `from` to `to` only when nothing is there. EEXIST when something is.
int move_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    const int err = errno;
    if (err != EINVAL && err != ENOSYS && err != ENOTSUP) return err;
    // A file system without the flag: a hard link fails on an existing name too.
    if (::link(from.c_str(), to.c_str()) != 0) return errno;
    ::unlink(from.c_str());
    return 0;
}

// The process's umask as the kernel reports it: calling umask() to read it would
// change it for every thread for a moment. 022 where the kernel does not say.
mode_t process_umask() {
    std::FILE* f = std::fopen("/proc/self/status", "re");
    if (!f) return 022;
    unsigned mask = 022;
    char line[256];
    while (std::fgets(line, sizeof line, f)) {
        if (std::sscanf(line, "Umask: %o", &mask) == 1) break;
    }
    std::fclose(f);
    return static_cast<mode_t>(mask & 0777);
}

}  // namespace

void keep_chunk_buffers_in_heap() noexcept {
    // Well above a chunk frame. Buffers of megabytes (a picture's pixels and the
    // frame that carries them) get a mapping of their own, page-aligned so that huge
    // pages fit and handed back when freed; a fixed threshold also keeps glibc from
    // raising it after the first such buffer is freed and serving later ones from
    // heaps that keep the memory. mallopt fails harmlessly where the allocator is
    // not glibc's (the sanitizer builds).
    constexpr int MAP_ABOVE = static_cast<int>(core::wire::LARGE_BUFFER);
    constexpr int KEEP_FREE = 32 << 20;
    (void)::mallopt(M_MMAP_THRESHOLD, MAP_ABOVE);
    (void)::mallopt(M_TRIM_THRESHOLD, KEEP_FREE);
    // Chunks are made on pool threads and freed on others: with a heap per thread
    // each keeps its own free megabytes, and a burst of transfers raised the floor
    // a little more every time. Two heaps are enough for the threads that allocate.
    (void)::mallopt(M_ARENA_MAX, 2);
}

void raise_open_file_limit() noexcept {
    struct rlimit lim {};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) return;
    lim.rlim_cur = lim.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &lim);
}

tl::expected<base::FileHandle, base::IoError> open_for_reading(const std::filesystem::path& path) {
    base::FileHandle f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!f) return tl::unexpected(last_error());
    return f;
}

tl::expected<base::FileHandle, base::IoError> open_part(const std::filesystem::path& path, std::uint64_t offset) {
    const int flags = offset == 0 ? (O_WRONLY | O_CREAT | O_TRUNC) : (O_WRONLY | O_APPEND);
    base::FileHandle f(::open(path.c_str(), flags | O_CLOEXEC, base::PRIVATE_FILE_MODE));
    if (!f) return tl::unexpected(last_error());
    return f;
}

tl::expected<void, base::IoError> seek_to(const base::FileHandle& f, std::uint64_t offset) {
    if (::lseek(f.get(), static_cast<off_t>(offset), SEEK_SET) < 0) return tl::unexpected(last_error());
    return {};
}

tl::expected<std::vector<std::uint8_t>, base::IoError> read_some(const base::FileHandle& f, std::size_t max) {
    std::vector<std::uint8_t> buf;
    if (auto read = read_into(f, buf, max); !read) return tl::unexpected(read.error());
    return buf;
}

tl::expected<void, base::IoError> read_into(const base::FileHandle& f, std::vector<std::uint8_t>& buf,
                                            std::size_t max) {
    // Growing the size value-initialises only bytes past the old size.
    if (buf.size() != max) buf.resize(max);
    for (;;) {
        const ssize_t n = ::read(f.get(), buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            buf.clear();
            return tl::unexpected(last_error());
        }
        buf.resize(static_cast<std::size_t>(n));
        return {};
    }
}

tl::expected<void, base::IoError> write_all(const base::FileHandle& f, std::span<const std::uint8_t> data) {
    while (!data.empty()) {
        const ssize_t n = ::write(f.get(), data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return tl::unexpected(last_error());
        }
        data = data.subspan(static_cast<std::size_t>(n));
    }
    return {};
}

tl::expected<void, base::IoError> append_part(const std::filesystem::path& path, std::span<const std::uint8_t> data) {
    base::FileHandle f(::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
    if (!f) return tl::unexpected(last_error());
    if (auto written = write_all(f, data); !written) return written;
    if (f.close() != 0) return tl::unexpected(last_error());
    return {};
}

std::pair<std::size_t, tl::expected<void, base::IoError>> append_part_all(
    const std::filesystem::path& path, std::span<const std::vector<std::uint8_t>> buffers) {
    base::FileHandle f(::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
    if (!f) return {0, tl::unexpected(last_error())};
    // Whole buffers written, and bytes of the next one.
    std::size_t whole = 0;
    std::size_t into = 0;
    constexpr std::size_t AT_ONCE = 64;
    while (whole < buffers.size()) {
        std::array<::iovec, AT_ONCE> iov{};
        std::size_t n = 0;
        for (std::size_t i = whole; i < buffers.size() && n < AT_ONCE; ++i, ++n) {
            const std::size_t skip = i == whole ? into : 0;
            iov[n].iov_base = const_cast<std::uint8_t*>(buffers[i].data() + skip);
            iov[n].iov_len = buffers[i].size() - skip;
        }
        const ssize_t w = ::writev(f.get(), iov.data(), static_cast<int>(n));
        if (w < 0) {
            if (errno == EINTR) continue;
            return {whole, tl::unexpected(last_error())};
        }
        auto left = static_cast<std::size_t>(w);
        while (whole < buffers.size() && left >= buffers[whole].size() - into) {
            left -= buffers[whole].size() - into;
            into = 0;
            ++whole;
        }
        into += left;
    }
    if (f.close() != 0) return {whole, tl::unexpected(last_error())};
    return {whole, {}};
}

namespace {

// Feeds at most `limit` bytes read from `fd` into `sha`; the count fed, which is
// short of `limit` only at the end of the file.
tl::expected<std::uint64_t, base::IoError> feed_hash(int fd, core::crypto::Sha256& sha, std::uint64_t limit,
                                                     std::size_t buffer_size) {
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    std::vector<std::uint8_t> buf(static_cast<std::size_t>(std::min<std::uint64_t>(buffer_size, limit)));
    std::uint64_t fed = 0;
    while (fed < limit) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), limit - fed));
        const ssize_t n = ::read(fd, buf.data(), want);
        if (n < 0) {
            if (errno == EINTR) continue;
            return tl::unexpected(last_error());
        }
        if (n == 0) break;
        sha.update(core::crypto::ByteView(buf.data(), static_cast<std::size_t>(n)));
        fed += static_cast<std::uint64_t>(n);
    }
    return fed;
}

}  // namespace

Sha256Digest digest_of(core::crypto::Sha256& sha) {
    const auto digest = sha.finish();
    Sha256Digest out{};
    std::copy(digest.begin(), digest.end(), out.begin());
    return out;
}

tl::expected<Sha256Digest, base::IoError> hash_file_blocking(const std::filesystem::path& path, std::size_t buffer_size) {
    auto f = open_for_reading(path);
    if (!f) return tl::unexpected(f.error());
    core::crypto::Sha256 sha;
    auto fed = feed_hash(f->get(), sha, std::numeric_limits<std::uint64_t>::max(), buffer_size);
    if (!fed) return tl::unexpected(fed.error());
    return digest_of(sha);
}

tl::expected<void, base::IoError> hash_prefix_blocking(const std::filesystem::path& path, std::uint64_t length,
                                                       core::crypto::Sha256& sha, std::size_t buffer_size) {
    auto f = open_for_reading(path);
    if (!f) return tl::unexpected(f.error());
    auto fed = feed_hash(f->get(), sha, length, buffer_size);
    if (!fed) return tl::unexpected(fed.error());
    if (*fed < length) return tl::unexpected(base::IoError::from_errno(EIO));
    return {};
}

std::string lossy_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    while (!bytes.empty()) {
        const std::size_t len = utf8_sequence(bytes);
        if (len == 0) {
            out += "\xEF\xBF\xBD";
            bytes.remove_prefix(1);
        } else {
            out.append(bytes.substr(0, len));
            bytes.remove_prefix(len);
        }
    }
    return out;
}

std::string disk_name(std::string_view offered) {
    const auto slash = offered.rfind('/');
    std::string name(slash == std::string_view::npos ? offered : offered.substr(slash + 1));
    for (auto& c : name) {
        if (c == '\0') c = '_';
    }
    if (name.size() > FILE_NAME_MAX - SUFFIX_ROOM) {
        const auto parts = split_name(name);
        std::string ext;
        if (parts.ext && parts.ext->size() <= KEPT_EXTENSION) ext = "." + std::string(*parts.ext);
        name = std::string(cut_utf8(parts.ext && !ext.empty() ? parts.stem : std::string_view(name),
                                    FILE_NAME_MAX - SUFFIX_ROOM - ext.size())) +
               ext;
    }
    if (name.empty() || name == "." || name == "..") return "file";
    return name;
}

std::string numbered_name(std::string_view name, unsigned n) {
    const auto parts = split_name(name);
    std::string out(parts.stem);
    out += " (" + std::to_string(n) + ")";
    if (parts.ext) {
        out += '.';
        out += *parts.ext;
    }
    return out;
}

namespace {

// A copy of `part` inside `save_dir`, flushed to its disk, for a save folder on
// another file system: from there the move into place is a rename again. The copy
// is hidden and named after the partial file; nothing of it is left on failure.
tl::expected<std::filesystem::path, base::IoError> stage_copy(const std::filesystem::path& part,
                                                        const std::filesystem::path& save_dir) {
    auto in = open_for_reading(part);
    if (!in) return tl::unexpected(in.error());
    struct stat st {};
    if (::fstat(in->get(), &st) != 0) return tl::unexpected(last_error());
    const auto staged = save_dir / ("." + part.filename().string());
    ::unlink(staged.c_str());  // a copy left by an earlier attempt
    base::FileHandle out(::open(staged.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 07777));
    if (!out) return tl::unexpected(last_error());
    auto fail = [&](int err) {
        out.reset();
        ::unlink(staged.c_str());
        return tl::unexpected(base::IoError::from_errno(err));
    };
    for (;;) {
        const ssize_t n = ::sendfile(out.get(), in->get(), nullptr, std::size_t{1} << 30);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(errno);
        }
        if (n == 0) break;
    }
    if (::fsync(out.get()) != 0) return fail(errno);
    if (out.close() != 0) {
        const int err = errno;
        ::unlink(staged.c_str());
        return tl::unexpected(base::IoError::from_errno(err));
    }
    return staged;
}

}  // namespace

tl::expected<std::filesystem::path, base::IoError> save_into(const std::filesystem::path& part,
                                                       const std::filesystem::path& save_dir,
                                                       std::string_view offered, unsigned suffix_limit) {
    std::error_code ec;
    std::filesystem::create_directories(save_dir, ec);
    std::string base = disk_name(offered);
    bool fell_back = false;
    // What is moved into place: the partial file, or its copy on the save folder's
    // file system once a move has crossed file systems.
    std::filesystem::path source = part;
    std::optional<std::filesystem::path> staged;
    auto failed = [&](int err) {
        if (staged) ::unlink(staged->c_str());
        return tl::unexpected(base::IoError::from_errno(err));
    };
    for (unsigned n = 0; n <= suffix_limit; ++n) {
        const auto dest = save_dir / (n == 0 ? base : numbered_name(base, n));
        if (entry_exists(dest)) continue;
        const int err = move_no_replace(source, dest);
        if (err == 0) {
            if (staged) ::unlink(part.c_str());
            // The partial file was private to the data folder; the saved one gets the
            // mode any new file of the user's gets.
            (void)::chmod(dest.c_str(), 0666 & ~process_umask());
            return dest;
        }
        if (err == EEXIST) continue;  // appeared since the check: the next number
        if (err == EXDEV && !staged) {
            auto copy = stage_copy(part, save_dir);
            if (!copy) return tl::unexpected(copy.error());
            staged = *copy;
            source = *copy;
            --n;  // the same name again, now within one file system
            continue;
        }
        if ((err == ENAMETOOLONG || err == EILSEQ) && !fell_back) {
            // The file system cannot hold this name: numbered forms of "file".
            fell_back = true;
            base = "file";
            n = static_cast<unsigned>(-1);
            continue;
        }
        return failed(err);
    }
    return failed(EEXIST);
}

}  // namespace desktop::transfer
