// Small text and file utilities shared by every state file of the engine: reading
// a whole file, the write-to-sibling-then-rename, key=value records, hexadecimal,
// line splitting and Unicode white-space trimming.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include <tl/expected.hpp>

#include "filetransfer/file_message.hpp"

namespace desktop::base {

// A file operation that failed, as the page and the logs show it.
enum class IoErrorKind {
    Os,             // a system call failed; `code` is the errno
    InvalidUtf8,    // the content is not UTF-8 text
    UnexpectedEof,  // the file ended before the bytes needed
    TooLarge,       // larger than the reader accepts
};

class IoError {
public:
    explicit IoError(IoErrorKind kind, int code = 0) noexcept : kind_(kind), code_(code) {}
    static IoError from_errno(int code) noexcept { return IoError(IoErrorKind::Os, code); }
    IoErrorKind kind() const noexcept { return kind_; }
    int code() const noexcept { return code_; }
    // "{} (os error {})" for system errors.
    std::string message() const;
    bool operator==(const IoError&) const = default;

private:
    IoErrorKind kind_;
    int code_;
};

// The system's description of an errno followed by the number: "{} (os error {})".
std::string os_error_text(int code);

// State files are small; anything above this is refused rather than loaded.
inline constexpr std::size_t MAX_STATE_FILE = 16u << 20;

// The whole file as bytes (not checked), or the error; `ENOENT` for a missing file.
tl::expected<std::string, IoError> read_file(const std::filesystem::path& path,
                                             std::size_t max_bytes = MAX_STATE_FILE);
// The same, refusing content that is not UTF-8.
tl::expected<std::string, IoError> read_text_file(const std::filesystem::path& path,
                                                  std::size_t max_bytes = MAX_STATE_FILE);

// `path` with its extension replaced by "tmp", or "tmp" added when it has none.
std::filesystem::path tmp_sibling(const std::filesystem::path& path);

// The data folder holds the identity, the trust list and incoming files: other
// local users get no access to it, whatever the process's umask.
inline constexpr mode_t PRIVATE_DIR_MODE = 0700;
inline constexpr mode_t PRIVATE_FILE_MODE = 0600;

// Writes `content` to `tmp_sibling(path)` (created with `mode` before the umask, or
// truncated and set to exactly `mode` when `exact_mode`), flushes it to disk and
// only then renames it over `path`. A failed write leaves `path` as it was. Every
// caller writes into the data folder, hence the private default.
tl::expected<void, IoError> write_replacing(const std::filesystem::path& path, std::string_view content,
                                            mode_t mode = PRIVATE_FILE_MODE, bool exact_mode = true);

// Creates the folder `dir` (its missing parents with the usual modes) and leaves it
// with exactly PRIVATE_DIR_MODE, whether it was new or already there.
tl::expected<void, IoError> create_private_dir(const std::filesystem::path& dir);

// Takes group and other access away from `dir` and from every folder and file
// below it, so a data folder written by an older version or under a loose umask
// becomes private. Symbolic links are neither followed nor changed; a failure on
// one entry leaves it and goes on with the rest.
void make_private_tree(const std::filesystem::path& dir);

// Lines split at "\n"; a "\r" ending a line is dropped; the empty piece after a
// final "\n" is no line.
std::vector<std::string_view> split_lines(std::string_view text);

// Unicode White_Space removed from both ends (or one end). Bytes that are not valid
// UTF-8 are never trimmed.
std::string_view trim(std::string_view s) noexcept;
std::string_view trim_start(std::string_view s) noexcept;
std::string_view trim_end(std::string_view s) noexcept;

// True when `s` is valid UTF-8 and holds no control character (C0, DEL, C1) and no
// line or paragraph separator: text that stays on one line of a state file.
bool is_one_line_text(std::string_view s) noexcept;

// `s` as a log line or event may show it: cut to its first `max_chars` characters,
// "…" added when it was longer; control characters, line breaks and white space
// other than the plain space written as \uXXXX, bytes that are not UTF-8 as \xNN.
std::string visible_text(std::string_view s, std::size_t max_chars);

// The first `n` characters (Unicode scalar values) of `s`; a byte that is not part
// of valid UTF-8 counts as one character.
std::string_view utf8_prefix(std::string_view s, std::size_t n) noexcept;

// Key=value records: key trimmed, value unchanged after the first "="; lines
// without "=" skipped; a later key replaces an earlier one.
std::map<std::string, std::string> parse_kv_lines(std::string_view text);

// Two lower-case hexadecimal digits.
std::string hex_byte(std::uint8_t b);
std::string hex_encode(std::span<const std::uint8_t> bytes);
std::optional<std::uint8_t> hex_pair(char high, char low) noexcept;
// Even length, every character a hex digit (either case); empty gives no bytes.
std::optional<std::vector<std::uint8_t>> hex_decode(std::string_view text);

// The home directory: `HOME` when set and not empty, else the user database's entry
// when not empty, else none. Worked out anew on every call.
std::optional<std::filesystem::path> home_dir();

// A decimal u64 as the records write it: ASCII digits only (an optional leading
// "+"), no blanks, no overflow.
std::optional<std::uint64_t> parse_u64(std::string_view text) noexcept;

}  // namespace desktop::base
