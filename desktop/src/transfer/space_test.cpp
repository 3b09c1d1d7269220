// The room rule for incoming files: what an offer needs on which file system, the
// refusal's exact words, and the folder and sizes as the user reads them.
#include <sys/stat.h>

#include <limits>

#include <gtest/gtest.h>

#include "base/test_dir.hpp"
#include "transfer/space.hpp"

namespace desktop::transfer {
namespace {

// Decimal megabytes, the unit of the refusal text, against binary mebibytes for file sizes, so the
// cases show how a binary size reads once the margin is added.
constexpr std::uint64_t MB = 1'000'000;
// The margin floor is 64 of these, which is why an empty file needs "68 MB": 67,108,864 bytes
// rounded up to whole decimal megabytes.
constexpr std::uint64_t MiB = 1 << 20;

// Each case fixes size, offset and both folders and expects either no refusal or its exact
// wording, so a change to the margin, the rounding or the choice of folder shows up as a failed
// case.
TEST(SpaceRule, RefusesWhatTheFileSystemsCannotHoldWithTheMargin) {
    // Device numbers 1 and 2 are what `space_refusal` compares: `parts_same` shares device 1 with
    // the save folders, while `parts_roomy` and `parts_small` sit on device 2 and make the check
    // look at two file systems.
    const Place save_64{"Downloads/Morrowfeld", FreeSpace{1, 64 * MB}};
    const Place parts_same{".local/share/morrowfeld/transfers/recv", FreeSpace{1, 64 * MB}};
    const Place parts_roomy{".local/share/morrowfeld/transfers/recv", FreeSpace{2, 100'000 * MB}};
    const Place parts_small{".local/share/morrowfeld/transfers/recv", FreeSpace{2, 10 * MB}};
    const Place save_roomy{"Downloads/Morrowfeld", FreeSpace{1, 100'000 * MB}};
    // No measurement at all, so only the transfers folder can cause a refusal.
    const Place unknown{"Downloads/Morrowfeld", std::nullopt};
    // The boundary cases take their free space from the rule itself, so they keep testing the
    // exact edge if the margin changes: 10 MB needs 77,108,864 bytes, shown as "78 MB", and one
    // byte fewer free reads "77 MB".
    const auto exactly = [](std::uint64_t to_come) { return space_needed(to_come); };
    struct Case {
        const char* what;
        std::uint64_t size, offset;
        Place save, parts;
        // Other cases in the table: 50,000 MB gets a 500 MB margin, 1 % of the file, and needs
        // "50.5 GB"; the largest size saturates to the 64-bit maximum, which rounded up reads
        // "18446744074 GB".
        std::optional<std::string> refusal;
    } cases[] = {
        {"a 200 MiB file where 64 MB are free", 200 * MiB, 0, save_64, parts_same,
         "not enough space in Downloads/Morrowfeld: needs 277 MB, 64 MB free"},
        {"an empty file still keeps the margin free", 0, 0, save_64, parts_same,
         "not enough space in Downloads/Morrowfeld: needs 68 MB, 64 MB free"},
        {"what fits with the margin is taken", 1000 * MB, 0, save_roomy, parts_same, std::nullopt},
        {"exactly the need is enough", 10 * MB, 0, Place{"d", FreeSpace{1, exactly(10 * MB)}}, parts_same,
         std::nullopt},
        {"one byte short of the need is not", 10 * MB, 0, Place{"d", FreeSpace{1, exactly(10 * MB) - 1}}, parts_same,
         "not enough space in d: needs 78 MB, 77 MB free"},
        {"the margin grows to 1 % of a large file", 50'000 * MB, 0, Place{"d", FreeSpace{1, 50'400 * MB}},
         parts_same, "not enough space in d: needs 50.5 GB, 50.4 GB free"},
        {"a resumed file needs only what is still to come", 200 * MiB, 190 * MiB, Place{"d", FreeSpace{1, 80 * MB}},
         parts_same, std::nullopt},
        {"the same file from the start does not fit there", 200 * MiB, 0, Place{"d", FreeSpace{1, 80 * MB}},
         parts_same, "not enough space in d: needs 277 MB, 80 MB free"},
        {"a save folder elsewhere needs the whole file, resumed or not", 200 * MiB, 190 * MiB, save_64, parts_roomy,
         "not enough space in Downloads/Morrowfeld: needs 277 MB, 64 MB free"},
        {"the transfers folder on its own disk needs what is to come", 100 * MB, 0, save_roomy, parts_small,
         "not enough space in .local/share/morrowfeld/transfers/recv: needs 168 MB, 10 MB free"},
        {"a save folder that cannot be looked at lets the transfer run", 200 * MiB, 0, unknown, parts_roomy,
         std::nullopt},
        {"but not past a transfers folder that is short", 200 * MiB, 0, unknown, parts_small,
         "not enough space in .local/share/morrowfeld/transfers/recv: needs 277 MB, 10 MB free"},
        {"the largest size is refused, not wrapped around", std::numeric_limits<std::uint64_t>::max(), 0,
         save_roomy, parts_same, "not enough space in Downloads/Morrowfeld: needs 18446744074 GB, 100 GB free"},
    };
    // The case text is attached to any failure, so a broken row names itself.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(space_refusal(c.size, c.offset, c.save, c.parts), c.refusal);
    }
}

// The same byte counts are shown rounded both ways; where the two strings differ, the count is not
// a whole number of steps.
TEST(SpaceRule, SizesReadInDecimalUnitsNeedsUpAndFreeSpaceDown) {
    struct Case {
        std::uint64_t bytes;
        const char* up;
        const char* down;
    } cases[] = {
        {0, "0 MB", "0 MB"},
        {1, "0.1 MB", "0 MB"},
        {64 * MB, "64 MB", "64 MB"},
        {3'250'000, "3.3 MB", "3.2 MB"},
        {9'990'000, "10 MB", "9.9 MB"},
        {200 * MB + 1, "201 MB", "200 MB"},
        {999'999'999, "1000 MB", "999 MB"},
        {1'500'000'000, "1.5 GB", "1.5 GB"},
        {250'000'000'000, "250 GB", "250 GB"},
    };
    // A single byte already rounds up to a tenth of a MB, while rounded down it is "0 MB".
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        EXPECT_EQ(decimal_size(c.bytes, Rounding::Up), c.up);
        EXPECT_EQ(decimal_size(c.bytes, Rounding::Down), c.down);
    }
}

// Normalization and the relative form decide what the user sees; anything not strictly inside the
// home folder is shown unchanged.
TEST(SpaceRule, FoldersUnderHomeReadRelativeToIt) {
    const std::filesystem::path home = "/home/ann";
    EXPECT_EQ(shown_folder("/home/ann/Downloads/Morrowfeld", home), "Downloads/Morrowfeld");
    // The `.` component, the doubled slash and the trailing slash all disappear in normalization
    // before the comparison.
    EXPECT_EQ(shown_folder("/home/ann/./Downloads//Morrowfeld/", home), "Downloads/Morrowfeld");
    // A sibling whose name only starts with the home folder's name comes out relative as `..` plus
    // a name, so it is shown in full.
    EXPECT_EQ(shown_folder("/home/annex/Morrowfeld", home), "/home/annex/Morrowfeld");
    EXPECT_EQ(shown_folder("/media/usb/Morrowfeld", home), "/media/usb/Morrowfeld");
    // The home folder itself comes out as `.` and is therefore shown as given.
    EXPECT_EQ(shown_folder("/home/ann", home), "/home/ann");
    EXPECT_EQ(shown_folder("/srv/Morrowfeld", std::nullopt), "/srv/Morrowfeld");
}

// The temporary folder exists, so it is measured directly; the nested folders below it do not, so
// that probe climbs back up to the temporary folder.
TEST(SpaceProbe, AFolderNotYetMadeIsMeasuredAtItsNearestAncestor) {
    testing::TempDir dir;
    const auto here = probe_space(dir.path());
    ASSERT_TRUE(here);
    const auto later = probe_space(dir / "Downloads" / "Morrowfeld");
    ASSERT_TRUE(later);
    EXPECT_EQ(later->device, here->device);
    struct stat st {};
    ASSERT_EQ(::stat(dir.path().c_str(), &st), 0);
    EXPECT_EQ(here->device, st.st_dev);
    // The temporary folder's file system is assumed to have some room left, as every test writing
    // there needs.
    EXPECT_GT(here->available, 0u);
    // A file where a folder should be: the file's own file system.
    testing::write_file(dir / "plain", "x");
    // `stat` on `plain/below` fails with `ENOTDIR`, which lets the walk move up to `plain` and
    // measure the file's file system.
    EXPECT_EQ(probe_space(dir / "plain" / "below")->device, st.st_dev);
}

}  // namespace
}  // namespace desktop::transfer
