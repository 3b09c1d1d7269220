// The room an incoming file needs, checked when it is accepted: the save folder's
// file system must hold the bytes still to come, and so must the transfers folder
// where the `.part` grows when that is another file system. A short one refuses the
// offer before any data moves, with a reason the user can act on.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace desktop::transfer {

// Kept free beyond the file itself, so that a received file never fills a disk to
// its last block: the larger of this and `SPACE_MARGIN_PERCENT` of the bytes to come.
inline constexpr std::uint64_t SPACE_MARGIN_FLOOR = std::uint64_t{64} << 20;
inline constexpr std::uint64_t SPACE_MARGIN_PERCENT = 1;

// A file system as `probe_space` found it.
struct FreeSpace {
    dev_t device = 0;
    std::uint64_t available = 0;  // bytes an unprivileged writer may still use
    bool operator==(const FreeSpace&) const = default;
};

// A folder as the check sees it: its text for the user and its file system, none
// when it could not be looked at (the check then lets the transfer run and the
// write or the save reports what happens).
struct Place {
    std::string shown;
    std::optional<FreeSpace> space;
};

// The file system of `folder`, or of its nearest existing ancestor when the folder
// is not there yet (the save folder is created at the first save). Blocks.
std::optional<FreeSpace> probe_space(const std::filesystem::path& folder);

// Bytes to come plus the margin, saturating.
std::uint64_t space_needed(std::uint64_t to_come) noexcept;

// Why an offer of `size` bytes resuming at `offset` cannot be taken, or none:
// "not enough space in {folder}: needs {n}, {m} free". Within one file system only
// the bytes still to come are needed; a save folder elsewhere needs the whole file,
// which is copied there from the `.part`.
std::optional<std::string> space_refusal(std::uint64_t size, std::uint64_t offset, const Place& save,
                                         const Place& parts);

// `folder` relative to `home` when it lies inside it ("Downloads/Morrowfeld"), else
// as given.
std::string shown_folder(const std::filesystem::path& folder, const std::optional<std::filesystem::path>& home);

enum class Rounding { Down, Up };
// Decimal units: "0 MB", "3.2 MB", "64 MB", "1.5 GB", "50.4 GB", "250 GB"; one
// decimal below 10 MB and below 100 GB, a trailing ".0" left out. A need is rounded up and free space down,
// so a refusal never reads as if the space sufficed.
std::string decimal_size(std::uint64_t bytes, Rounding rounding);

}  // namespace desktop::transfer
