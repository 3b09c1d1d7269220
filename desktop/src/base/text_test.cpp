/*
 * Tests for the text and file helpers and for FileHandle: hex and key=value parsing, line
 * splitting, trimming, the tmp-sibling write-then-rename, private modes of the data folder under
 * several umasks, bounded reads, error texts, decimal parsing and descriptor ownership. Each file
 * test makes its own TempDir. The umask tests restore the process umask through ScopedUmask, so
 * later tests see the mask they started with.
 */
#include "base/text.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <gtest/gtest.h>

#include "base/fd.hpp"

#include "base/test_dir.hpp"

namespace desktop::base {
namespace {

using desktop::testing::read_file;
using desktop::testing::TempDir;
using desktop::testing::write_file;

// High digit first: "0aFf" gives 0x0a then 0xff, with either case accepted. Each bad input fails
// as a whole: an odd length ("abc"), a non-hex character in either place of a pair, non-ASCII
// bytes, a leading blank, and an "0x" prefix.
TEST(HexDecode, PairsHighDigitFirstAndFailsOnAnythingElse) {
    EXPECT_EQ(hex_decode("0aFf"), (std::vector<std::uint8_t>{0x0a, 0xff}));
    EXPECT_EQ(hex_decode(""), std::vector<std::uint8_t>{});
    for (const char* bad : {"abc", "0g", "g0", "\xc3\xa4", " 0", "0x"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(hex_decode(bad));
    }
    EXPECT_EQ(hex_byte(0x0f), "0f");
    EXPECT_EQ(hex_byte(0xa0), "a0");
}

TEST(KeyValueLines, SplitAtTheFirstEqualsSignWithTheKeyTrimmed) {
    using Map = std::map<std::string, std::string>;
    // Each case pins one rule. Only the first "=" splits ("a=b=c" gives key a, value "b=c").
    // Blanks around the key go, but the value keeps its own. A line without "=" is skipped. CRLF
    // and a missing final newline change nothing. The later of two equal keys wins. An empty key
    // or value still makes a record.
    const std::vector<std::pair<std::string, Map>> cases = {
        {"a=b=c\n", {{"a", "b=c"}}},
        {"  key  = value \n", {{"key", " value "}}},
        {"novalue\nk=v\n", {{"k", "v"}}},
        {"a=1\r\nb=2\r\n", {{"a", "1"}, {"b", "2"}}},
        {"a=1\nb=2", {{"a", "1"}, {"b", "2"}}},
        {"k=1\nk=2\n", {{"k", "2"}}},
        {"=empty key\n", {{"", "empty key"}}},
        {"k=\n", {{"k", ""}}},
        {"", {}},
        {"\n\n", {}},
    };
    for (const auto& [text, map] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(parse_kv_lines(text), map);
    }
}

// Only a "\r" directly before "\n" is dropped; a lone "\r" stays inside its line, and an empty
// middle line is kept as a line.
TEST(SplitLines, DropsACarriageReturnBeforeTheLineFeedAndTheFinalEmptyPiece) {
    EXPECT_EQ(split_lines("a\r\nb\n"), (std::vector<std::string_view>{"a", "b"}));
    EXPECT_EQ(split_lines("a\n\nb"), (std::vector<std::string_view>{"a", "", "b"}));
    EXPECT_EQ(split_lines("a\rb\n"), (std::vector<std::string_view>{"a\rb"}));
    EXPECT_TRUE(split_lines("").empty());
}

TEST(Trim, RemovesUnicodeWhiteSpaceOnly) {
    // The multi-byte sequences around "x y" go along with the ASCII blanks while the inner space
    // stays; a byte that is not UTF-8 stops the trim, so "\xff" survives.
    EXPECT_EQ(trim(" \t\xc2\xa0x y\xe3\x80\x80\n"), "x y");
    EXPECT_EQ(trim("\xff "), "\xff");
    EXPECT_EQ(trim("  "), "");
    EXPECT_EQ(trim_start("  a "), "a ");
    EXPECT_EQ(trim_end("  a "), "  a");
}

TEST(TmpSibling, ReplacesOrAddsTheExtension) {
    // Any existing extension is replaced, so "00ff.job" and "00ff.meta" share the one temp file
    // "00ff.tmp"; a name without an extension gets ".tmp" appended.
    EXPECT_EQ(tmp_sibling("/d/receive-prefs"), std::filesystem::path("/d/receive-prefs.tmp"));
    EXPECT_EQ(tmp_sibling("/d/00ff.job"), std::filesystem::path("/d/00ff.tmp"));
    EXPECT_EQ(tmp_sibling("/d/00ff.meta"), std::filesystem::path("/d/00ff.tmp"));
    EXPECT_EQ(tmp_sibling("/d/peers"), std::filesystem::path("/d/peers.tmp"));
}

TEST(WriteReplacing, ReplacesTheFileWholeOrLeavesItAsItWas) {
    TempDir dir;
    const auto p = dir / "peers";
    ASSERT_TRUE(write_replacing(p, "one\n"));
    ASSERT_TRUE(write_replacing(p, "two\n"));
    EXPECT_EQ(read_file(p), "two\n");
    // A successful write leaves no temp file behind.
    EXPECT_FALSE(std::filesystem::exists(dir / "peers.tmp"));

    // A folder in the temp file's place makes the write fail with an OS error before any rename,
    // so the old content survives.
    std::filesystem::create_directory(dir / "peers.tmp");
    auto r = write_replacing(p, "three\n");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), IoErrorKind::Os);
    EXPECT_EQ(read_file(p), "two\n");
}

mode_t mode_of(const std::filesystem::path& p) {
    struct stat st {};
    // Uses lstat, so a link's own mode is read and not its target's; the mask keeps the
    // permission, setuid, setgid and sticky bits.
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

// Sets the process's umask for one test.
class ScopedUmask {
public:
    // umask returns the previous mask, which the destructor puts back; copying is deleted so the
    // restore happens once.
    explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
    ~ScopedUmask() { ::umask(old_); }
    ScopedUmask(const ScopedUmask&) = delete;
    ScopedUmask& operator=(const ScopedUmask&) = delete;

private:
    mode_t old_;
};

TEST(PrivateDataFolder, StateFilesAndFoldersAreOwnerOnlyWhateverTheUmask) {
    // With 0277 a mode applied only at creation would come out as 0400 for files and 0500 for
    // folders. Getting 0600 and 0700 under every mask shows the modes are set explicitly.
    for (mode_t mask : {mode_t{0}, mode_t{022}, mode_t{077}, mode_t{0277}}) {
        SCOPED_TRACE(mask);
        TempDir dir;
        std::filesystem::create_directory(dir / "home");
        ScopedUmask scoped(mask);
        const auto data = dir / "home" / ".data";
        ASSERT_TRUE(create_private_dir(data));
        EXPECT_EQ(mode_of(data), 0700u);
        ASSERT_TRUE(write_replacing(data / "trusted", "a KEY\n"));
        EXPECT_EQ(mode_of(data / "trusted"), 0600u);
        // A file that was there with a wider mode is replaced by a private one.
        write_file(data / "peers", "x");
        ::chmod((data / "peers").c_str(), 0644);
        ASSERT_TRUE(write_replacing(data / "peers", "y"));
        EXPECT_EQ(mode_of(data / "peers"), 0600u);
        // A folder that was there already is narrowed.
        std::filesystem::create_directory(data / "old");
        ::chmod((data / "old").c_str(), 0755);
        ASSERT_TRUE(create_private_dir(data / "old"));
        EXPECT_EQ(mode_of(data / "old"), 0700u);
    }
    TempDir dir;
    write_file(dir / "file", "x");
    // A plain file at the path is reported as ENOTDIR rather than replaced.
    EXPECT_EQ(create_private_dir(dir / "file").error(), IoError::from_errno(ENOTDIR));
}

TEST(PrivateDataFolder, TighteningTakesGroupAndOtherAccessFromTheWholeTreeButNotBeyondLinks) {
    TempDir dir;
    const auto data = dir / "data";
    const auto outside = dir / "outside";
    std::filesystem::create_directories(data / "transfers" / "recv");
    std::filesystem::create_directories(outside);
    struct Entry {
        std::filesystem::path path;
        mode_t before;
        mode_t after;
    };
    // Each expected mode is the old one with group and other bits cleared (0644 gives 0600, 0444
    // gives 0400); no owner bit is ever added. The file outside the tree keeps 0644.
    const Entry entries[] = {
        {data / "trusted", 0644, 0600},
        {data / "identity.key", 0600, 0600},
        {data / "read-only", 0444, 0400},
        {data / "transfers" / "recv" / "00ff.part", 0666, 0600},
        {data / "transfers" / "recv" / "00ff.meta", 0640, 0600},
        {outside / "theirs", 0644, 0644},
    };
    for (const auto& e : entries) {
        write_file(e.path, "x");
        ::chmod(e.path.c_str(), e.before);
    }
    for (const auto& d : {data, data / "transfers", data / "transfers" / "recv", outside}) ::chmod(d.c_str(), 0755);
    // Links to a file and a folder outside the tree; the tightening must not follow them, so the
    // outside file and folder keep their modes.
    std::filesystem::create_symlink(outside / "theirs", data / "link-to-file");
    std::filesystem::create_directory_symlink(outside, data / "link-to-folder");

    make_private_tree(data);
    for (const auto& e : entries) {
        SCOPED_TRACE(e.path);
        EXPECT_EQ(mode_of(e.path), e.after);
    }
    for (const auto& d : {data, data / "transfers", data / "transfers" / "recv"}) EXPECT_EQ(mode_of(d), 0700u) << d;
    EXPECT_EQ(mode_of(outside), 0755u);
}

TEST(ReadTextFile, RefusesNonUtf8AndOversizedFiles) {
    TempDir dir;
    write_file(dir / "f", "ok\xff");
    EXPECT_EQ(read_text_file(dir / "f").error().kind(), IoErrorKind::InvalidUtf8);
    // read_file does no UTF-8 check and returns the bytes as written.
    EXPECT_EQ(base::read_file(dir / "f").value(), "ok\xff");
    write_file(dir / "f", std::string(100, 'x'));
    // 100 bytes against a limit of 99 are refused as TooLarge, not cut short.
    EXPECT_EQ(read_text_file(dir / "f", 99).error().kind(), IoErrorKind::TooLarge);
    EXPECT_EQ(read_text_file(dir / "missing").error(), IoError::from_errno(ENOENT));
}

TEST(IoErrorText, ReadsAsTheSystemsDescriptionAndNumber) {
    EXPECT_EQ(IoError::from_errno(ENOENT).message(), "No such file or directory (os error 2)");
}

TEST(ParseU64, AcceptsPlainDecimalOnly) {
    EXPECT_EQ(parse_u64("18446744073709551615"), 18446744073709551615ULL);
    EXPECT_EQ(parse_u64("+7"), 7u);
    // The largest u64 parses and one more overflows; a minus sign, blanks, a hex prefix and a bare
    // "+" are all refused.
    for (const char* bad : {"18446744073709551616", "", "-1", " 1", "1 ", "0x1", "+"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(parse_u64(bad));
    }
}

// F_GETFD fails for a descriptor that is not open, so this checks openness without changing
// anything.
bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(FileHandle, ClosesWhatItOwnsExactlyOnceAcrossMovesAndResets) {
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const int a = pipe_fds[0];
    const int b = pipe_fds[1];
    {
        FileHandle first(a);
        FileHandle second(std::move(first));
        EXPECT_FALSE(first);
        EXPECT_EQ(second.get(), a);
        FileHandle third;
        third = std::move(second);
        EXPECT_TRUE(is_open(a));
        // A move onto itself through a reference must not close the descriptor it holds.
        FileHandle& same = third;
        third = std::move(same);
        EXPECT_TRUE(is_open(a)) << "a move onto itself keeps the descriptor";
        third.reset(b);
        EXPECT_FALSE(is_open(a)) << "reset closes the one held before";
        EXPECT_TRUE(is_open(b));
        // release hands back the number without closing it and leaves the handle empty, so b
        // outlives the scope.
        const int released = third.release();
        EXPECT_EQ(released, b);
        EXPECT_FALSE(third);
    }
    EXPECT_TRUE(is_open(b)) << "a released descriptor is the caller's";
    ::close(b);
}

TEST(FileHandle, CloseReportsTheCloseResultAndOwnsNothingAfterwards) {
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    FileHandle reader(pipe_fds[0]);
    FileHandle writer(pipe_fds[1]);
    EXPECT_EQ(writer.close(), 0);
    EXPECT_FALSE(writer);
    EXPECT_FALSE(is_open(pipe_fds[1]));
    // errno is cleared so that the EBADF checked below can only come from the second close.
    errno = 0;
    EXPECT_EQ(writer.close(), -1) << "closing twice is an error, never a close of a reused number";
    EXPECT_EQ(errno, EBADF);
}

}  // namespace
}  // namespace desktop::base
