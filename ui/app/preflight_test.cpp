/*
 * Tests update_preflight on a real temporary tree that holds a fake executable in bin. The cases
 * cover allowed, cross-file-system, read-only, translocated and errno-reporting inputs. It also
 * tests find_bundle's ancestor search.
 */
#include "preflight.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace ui::app {
namespace {

namespace fs = std::filesystem;

const char* READ_ONLY =
    "Morrowfeld is running from a read-only location, so it can't replace itself when updating. Drag Morrowfeld "
    "into your Applications folder, eject the installer, then open it from Applications and update again.";

class Preflight : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps concurrent test runs from sharing a tree.
        root_ = fs::temp_directory_path() / ("mf-preflight-" + std::to_string(::getpid()));
        fs::create_directories(root_ / "bin");
        exe_ = (root_ / "bin" / "morrowfeld").string();
        std::ofstream(exe_) << "x";
    }
    void TearDown() override {
        ::chmod((root_ / "bin").c_str(), 0755);
        fs::remove_all(root_);
    }
    fs::path root_;
    std::string exe_;
};

TEST_F(Preflight, AnInstallationBesideTheTemporaryFolderMayUpdate) {
    // Using the tree itself as TMPDIR puts both paths on one file system.
    EXPECT_TRUE(update_preflight({exe_, root_.string()}));
}

TEST_F(Preflight, AnotherFileSystemThanTheTemporaryFolderIsRefused) {
    // /proc is its own file system on every Linux machine.
    auto r = update_preflight({exe_, std::string("/proc")});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), READ_ONLY);
}

TEST_F(Preflight, AFolderThatTakesNoNewFilesIsRefused) {
    // For root, access with W_OK succeeds regardless of mode bits, so the refusal could not be
    // observed.
    if (::geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
    ::chmod((root_ / "bin").c_str(), 0555);
    auto r = update_preflight({exe_, root_.string()});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), READ_ONLY);
}

TEST_F(Preflight, TranslocatedCopiesAreRefusedWithoutLookingAtFiles) {
    // Nothing exists at this path, so a stat would fail with an Io error; getting Translocated
    // shows the text check comes first.
    auto r = update_preflight({"/nonexistent/AppTranslocation/X/Morrowfeld.app/Contents/MacOS/m", std::nullopt});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), PreflightErrorKind::Translocated);
    EXPECT_EQ(r.error().message(),
              "Morrowfeld is running from a temporary read-only copy (macOS quarantine). Drag it into your Applications "
              "folder, then reopen it from there and update.");
}

TEST_F(Preflight, IoFailuresAnswerTheSystemText) {
    struct Case {
        const char* why;
        std::string exe;
        std::optional<std::string> tmp;
    };
    // Each case makes a stat fail with ENOENT: the bundle, an empty TMPDIR, or a missing TMPDIR.
    const Case cases[] = {
        {"missing executable", (root_ / "gone").string(), root_.string()},
        {"empty TMPDIR", exe_, std::string("")},
        {"missing TMPDIR", exe_, (root_ / "no-tmp").string()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        auto r = update_preflight({c.exe, c.tmp});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "No such file or directory (os error 2)");
    }
}

TEST(FindBundle, TakesTheNearestFolderWithTheExactExtension) {
    EXPECT_EQ(find_bundle("/Applications/M.app/Contents/MacOS/m"), "/Applications/M.app");
    // Upper-case APP is not the exact extension, so the executable itself comes back.
    EXPECT_EQ(find_bundle("/x/M.APP/Contents/m"), "/x/M.APP/Contents/m");
    // The dot-only name ".app" is skipped, so the search climbs on to Outer.app.
    EXPECT_EQ(find_bundle("/a/Outer.app/x/.app/m"), "/a/Outer.app");
    EXPECT_EQ(find_bundle("/usr/bin/morrowfeld"), "/usr/bin/morrowfeld");
}

}  // namespace
}  // namespace ui::app
