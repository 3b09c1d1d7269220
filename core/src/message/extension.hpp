// Extension messages: what two devices of this program say to each other beyond the
// base vocabulary. They travel under one sync-message tag of their own (5), which
// a device that speaks only the base vocabulary skips as an unknown tag, so none of
// them may be needed for the base exchange to work. Each has a sub-tag byte after
// the tag; a sub-tag this side does not know is skipped the same way.
//
// A device announces what it understands with `Features`, sent right after its
// trust list; a message whose feature the peer has not announced is not sent to it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <variant>
#include <vector>

namespace core::message {

// Feature bits of `Features`. Unknown bits are ignored, so a newer device may set more.
namespace feature {
// The device sends `Ping` when it has sent nothing for a while, so that its silence
// means a dead connection.
inline constexpr std::uint64_t LIVENESS = 1u << 0;
// The device understands `ClipAge` before a clip.
inline constexpr std::uint64_t CLIP_AGE = 1u << 1;
// The device takes an image clip too large for one frame as `ImagePart`s.
inline constexpr std::uint64_t IMAGE_PARTS = std::uint64_t{1} << 8;
// The device understands `HashDeferred` and `FileHash`: a file it is offered may
// stream at once, its SHA-256 following the last chunk.
inline constexpr std::uint64_t TRANSFER_HASH_AT_END = std::uint64_t{1} << 24;
}  // namespace feature

// Sub-tag 1: u64 feature bits, then the u16 port the sender listens on (0: not
// said), so that a device that only accepted the connection can dial it back.
// Either may be missing at the end (read as 0); bytes after them are ignored (room
// for later fields).
struct Features {
    std::uint64_t bits = 0;
    std::uint16_t listen_port = 0;
    bool has(std::uint64_t bit) const noexcept { return (bits & bit) == bit; }
    bool operator==(const Features&) const = default;
};

// Sub-tag 2, then a flags byte (missing: 0). Proves the sender is there; with
// `answer` the receiver pings back at once, so that a device holding a connection it
// suspects can learn within a round trip whether the peer still hears it.
struct Ping {
    bool answer = false;
    bool operator==(const Ping&) const = default;
};

// Sub-tag 3: u64 milliseconds since the clip that follows next on this connection
// was copied. Sent before a clip re-sent to a peer whose session came back, so that
// the peer keeps whichever of its own clip and this one is newer.
struct ClipAge {
    std::uint64_t age_ms = 0;
    bool operator==(const ClipAge&) const = default;
};

// Sub-tag 0x10: one piece of an image clip too large for one frame: u32 image id,
// u32 width, u32 height, u64 offset into the pixels, then pixel bytes to the end.
// The pixels are those of an image/x-tallowmere-rgba clip (4·width·height bytes,
// without its size header), sent in order from offset 0; the piece that reaches the
// end completes the clip. A clip of any other kind sent meanwhile replaces the
// unfinished image.
struct ImagePart {
    std::uint32_t image_id = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint64_t offset = 0;
    // The bytes lie at `from` in `source`, so a sender cuts its pieces from the
    // clip's own buffer without copying it; a decoded piece owns its bytes.
    std::shared_ptr<const std::vector<std::uint8_t>> source;
    std::size_t from = 0;
    std::size_t length = 0;

    std::span<const std::uint8_t> bytes() const noexcept {
        return source ? std::span<const std::uint8_t>(source->data() + from, length) : std::span<const std::uint8_t>{};
    }
    bool operator==(const ImagePart& o) const noexcept;
};

// Sub-tag 0x30: the 16-byte transfer id. Sent just before that transfer's offer:
// the offer's SHA-256 field is not the file's digest but a tag of the file's
// version (equal tags, same file: what a resumed offer is matched against), and
// the digest comes in a `FileHash` after the last chunk instead.
struct HashDeferred {
    std::array<std::uint8_t, 16> id{};
    bool operator==(const HashDeferred&) const = default;
};

// Sub-tag 0x31: the 16-byte transfer id, then the 32-byte SHA-256 of the whole
// file whose offer was sent after a `HashDeferred`; sent after its last chunk.
struct FileHash {
    std::array<std::uint8_t, 16> id{};
    std::array<std::uint8_t, 32> sha256{};
    bool operator==(const FileHash&) const = default;
};

using Extension = std::variant<Features, Ping, ClipAge, ImagePart, HashDeferred, FileHash>;

}  // namespace core::message
