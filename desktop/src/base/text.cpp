/*
 * Gathers the byte-level helpers for files and text: reading a whole file under a size cap,
 * replacing a file through a sibling .tmp, creating and tightening private folders, and UTF-8
 * aware trimming, checking and display of strings. A private decoder, decode_at, underlies every
 * text function: it returns a length and a validity flag, and callers that meet an invalid byte
 * step over it as one byte. Errors from system calls are turned into IoError from errno as soon as
 * the call fails. Hex and unsigned decimal parsing give none on any malformed input rather than a
 * partial result.
 */
#include "base/text.hpp"

#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "wire/utf8.hpp"
#include "base/fd.hpp"

namespace desktop::base {
namespace {

// Reads errno at once, so it must be called before anything else that could change errno.
tl::unexpected<IoError> last_error() { return tl::unexpected(IoError::from_errno(errno)); }

// Length and scalar value of the UTF-8 sequence at `s[i]`; invalid gives length 1
// and no value.
struct Decoded {
    std::size_t len;
    bool valid;
    char32_t cp;
};

// Requires i < s.size(). The lead byte fixes the length and its payload bits, and each
// continuation adds six bits; e.g. E2 82 AC gives 0x2, then 0x82, then 0x20AC with length 3.
Decoded decode_at(std::string_view s, std::size_t i) noexcept {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) return {1, true, b0};
    std::size_t len = 0;
    char32_t cp = 0;
    char32_t min = 0;
    if ((b0 & 0xE0) == 0xC0) {
        len = 2, cp = b0 & 0x1Fu, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3, cp = b0 & 0x0Fu, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4, cp = b0 & 0x07u, min = 0x10000;
    } else {
        return {1, false, 0};
    }
    // A sequence cut off by the end of the string counts as one invalid byte, so no caller reads
    // past s.
    if (i + len > s.size()) return {1, false, 0};
    for (std::size_t k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) return {1, false, 0};
        cp = (cp << 6) | (b & 0x3Fu);
    }
    // Rejects overlong forms (C0 80 would decode to 0, below the minimum 0x80), values above
    // U+10FFFF and UTF-16 surrogates.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {1, false, 0};
    return {len, true, cp};
}

// C0, DEL and C1: the code points no state file or log line should carry as they are.
constexpr bool is_control(char32_t c) noexcept { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// The Unicode White_Space set; the default branch covers U+2000 through U+200A.
bool is_white_space(char32_t c) noexcept {
    switch (c) {
        case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
        case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
        case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

// Length of the white-space character ending at s[end-1], or 0.
std::size_t white_space_before(std::string_view s, std::size_t end) noexcept {
    // A UTF-8 sequence is at most 4 bytes; try each possible start.
    for (std::size_t len = 1; len <= 4 && len <= end; ++len) {
        const std::size_t start = end - len;
        const auto d = decode_at(s, start);
        // The shortest start that decodes to a valid sequence ending exactly at end decides; e.g.
        // for U+3000 (E3 80 80), lengths 1 and 2 land on continuation bytes and fail, and length 3
        // matches and gives 3.
        if (d.valid && d.len == len) return is_white_space(d.cp) ? len : 0;
    }
    return 0;
}

// Both letter cases are accepted; -1 marks any character that is not a hex digit.
int hex_value(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

// strerror's text followed by the number, e.g. for ENOENT on Linux "No such file or directory (os
// error 2)".
std::string os_error_text(int code) {
    return std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")";
}

std::string IoError::message() const {
    switch (kind_) {
        case IoErrorKind::Os: return os_error_text(code_);
        case IoErrorKind::InvalidUtf8: return "stream did not contain valid UTF-8";
        case IoErrorKind::UnexpectedEof: return "failed to fill whole buffer";
        case IoErrorKind::TooLarge: return "file is too large";
    }
    // Reached only when kind_ holds a value outside the listed enumerators.
    return "I/O error";
}

tl::expected<std::string, IoError> read_file(const std::filesystem::path& path, std::size_t max_bytes) {
    // O_CLOEXEC keeps the descriptor out of child processes; FileHandle closes it on every return.
    FileHandle fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return last_error();
    std::string out;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return last_error();
        }
        if (n == 0) break;
        // Checked before appending, so out never exceeds max_bytes: a file of exactly max_bytes is
        // read whole, and one byte more is TooLarge.
        if (out.size() + static_cast<std::size_t>(n) > max_bytes) return tl::unexpected(IoError(IoErrorKind::TooLarge));
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

tl::expected<std::string, IoError> read_text_file(const std::filesystem::path& path, std::size_t max_bytes) {
    auto bytes = read_file(path, max_bytes);
    // A read error passes through unchanged; only content read in full is checked.
    if (bytes && !core::wire::is_valid_utf8(*bytes)) return tl::unexpected(IoError(IoErrorKind::InvalidUtf8));
    return bytes;
}

std::filesystem::path tmp_sibling(const std::filesystem::path& path) {
    auto p = path;
    // Swaps the last extension, e.g. state.json becomes state.tmp and a name without one gains
    // .tmp.
    p.replace_extension("tmp");
    return p;
}

tl::expected<void, IoError> write_replacing(const std::filesystem::path& path, std::string_view content,
                                            mode_t mode, bool exact_mode) {
    const auto tmp = tmp_sibling(path);
    // O_TRUNC discards any .tmp left by an interrupted write; mode applies only when the file is
    // created, and the umask narrows it.
    FileHandle fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
    if (fd.get() < 0) return last_error();
    // exact_mode sets mode on the temporary file whatever the umask or a leftover file's mode.
    if (exact_mode && ::fchmod(fd.get(), mode) != 0) return last_error();
    for (std::size_t done = 0; done < content.size();) {
        const ssize_t n = ::write(fd.get(), content.data() + done, content.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return last_error();
        }
        done += static_cast<std::size_t>(n);
    }
    // The data must be on disk before the rename makes it the file: a crash then
    // leaves either the old content or the new, never a truncated file.
    if (::fsync(fd.get()) != 0) return last_error();
    // close's own result is checked because a write error may surface only at close.
    if (fd.close() != 0) return last_error();
    // Within one folder rename replaces path in one step; after any earlier failure the .tmp stays
    // behind and path keeps its old content.
    if (::rename(tmp.c_str(), path.c_str()) != 0) return last_error();
    return {};
}

tl::expected<void, IoError> create_private_dir(const std::filesystem::path& dir) {
    std::error_code ec;
    // A failure here is ignored; mkdir below reports it.
    if (dir.has_parent_path()) std::filesystem::create_directories(dir.parent_path(), ec);
    // EEXIST lets an existing folder through; anything else at that name is caught by the stat
    // below.
    if (::mkdir(dir.c_str(), PRIVATE_DIR_MODE) != 0 && errno != EEXIST) return last_error();
    // The umask may have narrowed a new folder further; an existing one may be wider.
    // (A link to a folder elsewhere is the user's choice: its target is meant.) A
    // folder we cannot change is still used, as before.
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) return last_error();
    if (!S_ISDIR(st.st_mode)) return tl::unexpected(IoError::from_errno(ENOTDIR));
    if ((st.st_mode & 07777) != PRIVATE_DIR_MODE) (void)::chmod(dir.c_str(), PRIVATE_DIR_MODE);
    return {};
}

void make_private_tree(const std::filesystem::path& dir) {
    auto tighten = [](const std::filesystem::path& p) {
        struct stat st {};
        // lstat judges a link by itself, so links, devices, sockets and pipes are left alone.
        if (::lstat(p.c_str(), &st) != 0) return;
        if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) return;
        // Clears group and other bits and keeps the owner, setuid, setgid and sticky bits, e.g.
        // 0644 becomes 0600 and 0755 becomes 0700.
        if ((st.st_mode & 077) != 0) (void)::chmod(p.c_str(), st.st_mode & 07700);
    };
    tighten(dir);
    std::error_code ec;
    // Without follow_directory_symlink it does not descend through links to folders.
    std::filesystem::recursive_directory_iterator it(dir, std::filesystem::directory_options::skip_permission_denied, ec);
    // An iteration error ends the walk without a report; entries not yet reached keep their modes.
    while (!ec && it != std::filesystem::recursive_directory_iterator()) {
        tighten(it->path());
        it.increment(ec);
    }
}

// Splits at each newline and drops one trailing carriage return per line; a final newline adds no
// empty line, so "a\r\nb\n" gives a and b, and empty text gives none. The views point into text,
// which must outlive them.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return lines;
}

std::string_view trim_start(std::string_view s) noexcept {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto d = decode_at(s, i);
        // An invalid byte also stops the scan, so a broken sequence is never trimmed.
        if (!d.valid || !is_white_space(d.cp)) break;
        i += d.len;
    }
    return s.substr(i);
}

std::string_view trim_end(std::string_view s) noexcept {
    std::size_t end = s.size();
    while (end > 0) {
        // Removes whole white-space characters from the end one at a time, stopping at the first
        // that is not one.
        const std::size_t len = white_space_before(s, end);
        if (len == 0) break;
        end -= len;
    }
    return s.substr(0, end);
}

std::string_view trim(std::string_view s) noexcept { return trim_end(trim_start(s)); }

bool is_one_line_text(std::string_view s) noexcept {
    for (std::size_t i = 0; i < s.size();) {
        const auto d = decode_at(s, i);
        if (!d.valid) return false;
        // Tab is a C0 control and is refused; U+2028 and U+2029 are line breaks though not
        // controls, so they are refused too.
        if (is_control(d.cp) || d.cp == 0x2028 || d.cp == 0x2029) return false;
        i += d.len;
    }
    return true;
}

std::string visible_text(std::string_view s, std::size_t max_chars) {
    static constexpr char DIGITS[] = "0123456789ABCDEF";
    std::string out;
    std::size_t i = 0;
    for (std::size_t count = 0; count < max_chars && i < s.size(); ++count) {
        const auto d = decode_at(s, i);
        if (!d.valid) {
            const auto b = static_cast<unsigned char>(s[i]);
            out += "\\x";
            out += DIGITS[b >> 4];
            out += DIGITS[b & 0xF];
        } else if (d.cp != 0x20 && (is_control(d.cp) || is_white_space(d.cp))) {
            out += "\\u";
            for (int shift = 12; shift >= 0; shift -= 4) out += DIGITS[(d.cp >> shift) & 0xF];
        } else {
            out.append(s.substr(i, d.len));
        }
        i += d.len;
    }
    // The ellipsis marks that input was left over after max_chars characters.
    if (i < s.size()) out += "…";
    return out;
}

std::string_view utf8_prefix(std::string_view s, std::size_t n) noexcept {
    std::size_t i = 0;
    // An invalid byte counts as one character, so the cut never splits a valid sequence.
    for (std::size_t count = 0; count < n && i < s.size(); ++count) i += decode_at(s, i).len;
    return s.substr(0, i);
}

std::map<std::string, std::string> parse_kv_lines(std::string_view text) {
    std::map<std::string, std::string> out;
    for (auto line : split_lines(text)) {
        const auto eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        // Only the key is trimmed; the value keeps its spaces and any further '=', and a repeated
        // key keeps its last value, e.g. " a = b=c" maps a to " b=c".
        out[std::string(trim(line.substr(0, eq)))] = std::string(line.substr(eq + 1));
    }
    return out;
}

std::string hex_byte(std::uint8_t b) {
    static constexpr char digits[] = "0123456789abcdef";
    return {digits[b >> 4], digits[b & 0x0F]};
}

std::string hex_encode(std::span<const std::uint8_t> bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (auto b : bytes) out += hex_byte(b);
    return out;
}

std::optional<std::uint8_t> hex_pair(char high, char low) noexcept {
    const int h = hex_value(high);
    const int l = hex_value(low);
    if (h < 0 || l < 0) return std::nullopt;
    return static_cast<std::uint8_t>((h << 4) | l);
}

std::optional<std::vector<std::uint8_t>> hex_decode(std::string_view text) {
    // Odd length is refused before decoding, and any non-hex pair refuses the whole text, e.g.
    // "0aFF" gives 0x0A, 0xFF.
    if (text.size() % 2 != 0) return std::nullopt;
    std::vector<std::uint8_t> out;
    out.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const auto b = hex_pair(text[i], text[i + 1]);
        if (!b) return std::nullopt;
        out.push_back(*b);
    }
    return out;
}

std::optional<std::filesystem::path> home_dir() {
    // A non-empty HOME comes first; otherwise the password database entry of the real user id is
    // used.
    if (const char* h = std::getenv("HOME"); h && *h) return std::filesystem::path(h);
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf can return -1 when it knows no limit, hence the fallback size.
    std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd pw{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir &&
        *found->pw_dir) {
        return std::filesystem::path(found->pw_dir);
    }
    return std::nullopt;
}

std::optional<std::uint64_t> parse_u64(std::string_view text) noexcept {
    // One leading '+' is allowed; a '-', a space, an empty string or a lone '+' give none.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto d = static_cast<std::uint64_t>(c - '0');
        // Checked before multiplying: v * 10 + d fits exactly when v is at most (max - d) / 10, so
        // 18446744073709551615 is accepted and one more gives none.
        if (v > (UINT64_MAX - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

}  // namespace desktop::base
