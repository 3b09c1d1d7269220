/*
 * Works out whether an incoming file fits on disk and words the refusal when it does not.
 * `probe_space` finds the file system of a folder, or of its nearest existing ancestor, through
 * `stat` and `statvfs`. `space_needed` adds the kept margin to a byte count, saturating.
 * `space_refusal` uses those two to decide which of the save folder and the transfers folder must
 * hold what, comparing their device numbers. `decimal_size` and `shown_folder` turn the numbers
 * and the folder into the words of the refusal.
 */
#include "transfer/space.hpp"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cerrno>

#include <limits>
#include <system_error>

namespace desktop::transfer {

// Walks from `folder` upward until `stat` succeeds, then measures that path's file system; an
// empty folder is taken as the current directory.
std::optional<FreeSpace> probe_space(const std::filesystem::path& folder) {
    // Every step up ends at "/" at the latest, which exists; the bound only guards a
    // path that never shortens.
    std::filesystem::path at = folder.empty() ? std::filesystem::path(".") : folder;
    // Each pass either returns or moves `at` to a strictly shorter parent, so the walk normally
    // ends long before this bound.
    for (int up = 0; up < 4096; ++up) {
        struct stat st {};
        // A successful `stat` means the path exists; `statvfs` is then asked about the same path,
        // so `st_dev` and the free space describe one file system.
        if (::stat(at.c_str(), &st) == 0) {
            struct statvfs vfs {};
            if (::statvfs(at.c_str(), &vfs) != 0) return std::nullopt;
            // `f_bavail` counts blocks of `f_frsize` bytes; when that field is 0, `f_bsize` is
            // used as the unit instead.
            const auto unit = static_cast<std::uint64_t>(vfs.f_frsize ? vfs.f_frsize : vfs.f_bsize);
            const auto blocks = static_cast<std::uint64_t>(vfs.f_bavail);
            // Saturates instead of wrapping: when `blocks * unit` would exceed the 64-bit range,
            // `available` becomes the largest value. A unit of 0 is divided as 1, and the product
            // is then 0.
            const auto available = blocks > std::numeric_limits<std::uint64_t>::max() / (unit ? unit : 1)
                                       ? std::numeric_limits<std::uint64_t>::max()
                                       : blocks * unit;
            // The device number is what `space_refusal` compares to tell whether the save folder
            // and the transfers folder share a file system.
            return FreeSpace{st.st_dev, available};
        }
        // Only a missing component (`ENOENT`) or a file where a folder should be (`ENOTDIR`, as
        // for `plain/below` when `plain` is a file) moves the walk up; any other error, such as a
        // denied search, gives no answer.
        if (errno != ENOENT && errno != ENOTDIR) return std::nullopt;
        auto parent = at.parent_path();
        // A bare relative name such as `Downloads` has an empty parent, which stands for the
        // current directory here.
        if (parent.empty()) parent = at.is_absolute() ? std::filesystem::path("/") : std::filesystem::path(".");
        // `/` is its own parent and `.` maps back to `.`, so reaching either without a successful
        // `stat` ends the walk.
        if (parent == at) return std::nullopt;
        at = std::move(parent);
    }
    return std::nullopt;
}

// Dividing before multiplying keeps the 1 % share from overflowing. For 200 MiB (209,715,200
// bytes) the share is 2,097,152, below the 64 MiB floor, so the need is 209,715,200 + 67,108,864 =
// 276,824,064 bytes, shown as "277 MB".
std::uint64_t space_needed(std::uint64_t to_come) noexcept {
    const auto share = to_come / 100 * SPACE_MARGIN_PERCENT;
    const auto margin = share > SPACE_MARGIN_FLOOR ? share : SPACE_MARGIN_FLOOR;
    const auto max = std::numeric_limits<std::uint64_t>::max();
    // When adding the margin would wrap past the 64-bit range, the largest value is returned, so a
    // huge size is refused instead of looking tiny.
    return to_come > max - margin ? max : to_come + margin;
}

namespace {

// The need is rounded up and the free space down, so the two numbers never read as if the space
// sufficed.
std::string refusal(const Place& place, std::uint64_t needed) {
    return "not enough space in " + place.shown + ": needs " + decimal_size(needed, Rounding::Up) + ", " +
           decimal_size(place.space->available, Rounding::Down) + " free";
}

}  // namespace

// The transfers folder's file system is checked before the save folder's, so when both are short
// the refusal names the transfers folder.
std::optional<std::string> space_refusal(std::uint64_t size, std::uint64_t offset, const Place& save,
                                         const Place& parts) {
    // An offset at or past `size` leaves nothing to come, but the margin is still required.
    const auto to_come = offset < size ? size - offset : 0;
    // Two file systems are assumed only when both folders were measured and their devices differ;
    // an unmeasured folder falls to the single-file-system branch below.
    const bool apart = save.space && parts.space && save.space->device != parts.space->device;
    if (apart) {
        const auto part_need = space_needed(to_come);
        if (part_need > parts.space->available) return refusal(parts, part_need);
        const auto save_need = space_needed(size);
        if (save_need > save.space->available) return refusal(save, save_need);
        return std::nullopt;
    }
    // One file system (or the transfers folder could not be looked at): the `.part`
    // grows there and is renamed into place.
    const auto need = space_needed(to_come);
    // A measured save folder alone decides here, including when the transfers folder shares its
    // device.
    if (save.space && need > save.space->available) return refusal(save, need);
    // With the save folder unmeasured, a measured transfers folder still gets checked; with
    // neither measured, nothing is refused.
    if (!save.space && parts.space && need > parts.space->available) return refusal(parts, need);
    return std::nullopt;
}

std::string shown_folder(const std::filesystem::path& folder, const std::optional<std::filesystem::path>& home) {
    // Without the empty last component a trailing "/" leaves.
    const auto plain = [](const std::filesystem::path& p) {
        auto normal = p.lexically_normal();
        // A path ending in `/` normalizes to one with an empty filename and is cut back to its
        // parent; a root such as `/` has no relative path and is kept as it is.
        return normal.has_filename() || !normal.has_relative_path() ? normal : normal.parent_path();
    };
    if (home && !home->empty()) {
        // Both sides are normalized first, so `./` and doubled slashes inside `folder` do not stop
        // it from matching `home`.
        const auto inside = plain(folder).lexically_relative(plain(*home));
        // An empty result means no relation could be worked out, `.` means `folder` is `home`
        // itself, and a leading `..` means it lies outside, as a sibling whose name begins with
        // home's name does; each is shown as given.
        if (!inside.empty() && inside != "." && *inside.begin() != "..") return inside.string();
    }
    return folder.string();
}

std::string decimal_size(std::uint64_t bytes, Rounding rounding) {
    constexpr std::uint64_t MB = 1'000'000;
    constexpr std::uint64_t GB = 1'000'000'000;
    // The unit switches to GB at 1,000,000,000 bytes, so 999,999,999 bytes rounded up read "1000
    // MB", not "1 GB".
    const std::uint64_t unit = bytes >= GB ? GB : MB;
    const char* name = unit == GB ? " GB" : " MB";
    auto divide = [&](std::uint64_t step) {
        const auto whole = bytes / step;
        return rounding == Rounding::Up && bytes % step != 0 ? whole + 1 : whole;
    };
    // Tenths while they still say something: below 10 MB, and below 100 GB, where a
    // whole gigabyte is a coarse step.
    if (bytes < (unit == GB ? 100 : 10) * unit) {
        // The step is a tenth of the unit: 3,250,000 bytes is 32.5 tenths of a MB, 33 rounded up
        // ("3.3 MB") and 32 rounded down ("3.2 MB").
        const auto tenths = divide(unit / 10);
        // A whole number of units drops the ".0": 9,990,000 bytes rounded up gives 100 tenths,
        // shown as "10 MB".
        if (tenths % 10 == 0) return std::to_string(tenths / 10) + name;
        return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + name;
    }
    // From 10 MB and from 100 GB upward only whole units are shown, rounded in the requested
    // direction.
    return std::to_string(divide(unit)) + name;
}

}  // namespace desktop::transfer
