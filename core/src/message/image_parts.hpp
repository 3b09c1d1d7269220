// An image clip too large for one frame, cut into `ImagePart`s by the sender and
// put back together by the receiver. The receiver's side is what a peer controls:
// one image at a time, within a pixel and a byte cap, finished within a time limit,
// its pieces in order; anything else drops the image with an error and the session
// goes on.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "message/message.hpp"

namespace core::message {

// Pixel bytes per piece: big enough that sealing and opening go to another thread
// in few trips, small enough that the pieces in flight cost little memory and a
// clip of text copied meanwhile waits for one piece at most.
inline constexpr std::size_t IMAGE_PART_BYTES = 4u << 20;

// What a peer may send as one image.
struct ImageLimits {
    std::uint32_t max_side = 16384;
    std::uint64_t max_bytes = std::uint64_t{256} << 20;  // of pixels, 4 per pixel
    std::chrono::steady_clock::duration max_time = std::chrono::seconds(60);
};

// True when the clip is an image/x-tallowmere-rgba picture that can be sent as
// pieces (its data parses).
bool can_send_in_parts(const ImageContent& image) noexcept;

// The piece of `image` (an image/x-tallowmere-rgba clip) that starts at `offset` of
// its pixels, at most IMAGE_PART_BYTES long; it shares the clip's buffer.
ImagePart image_part(const ImageContent& image, std::uint32_t image_id, std::uint64_t offset,
                     std::size_t part_bytes = IMAGE_PART_BYTES);

class ImageAssemblyError {
public:
    enum class Kind {
        // Zero width or height, a side above the limit, or more bytes than the cap.
        BadSize,
        // A piece whose offset is not where the image has got to, or whose id or
        // size differs from the image under way.
        OutOfOrder,
        // A piece that runs past the end of its image.
        Overrun,
        // The image was not finished within the time limit.
        TooSlow,
    };
    ImageAssemblyError(Kind kind, std::uint32_t width, std::uint32_t height) noexcept
        : kind_(kind), width_(width), height_(height) {}
    Kind kind() const noexcept { return kind_; }
    std::string message() const;
    bool operator==(const ImageAssemblyError&) const = default;

private:
    Kind kind_;
    std::uint32_t width_;
    std::uint32_t height_;
};

// Owned by one session's read loop; holds at most the one image under way.
class ImageAssembly {
public:
    using Clock = std::chrono::steady_clock;
    explicit ImageAssembly(ImageLimits limits = {}) : limits_(limits) {}

    // Takes the next piece: the finished clip content when it was the last one,
    // nothing while the image is under way (or when the piece belongs to an image
    // already refused), or the reason the image was dropped. A piece at offset 0
    // starts a new image in place of an unfinished one.
    tl::expected<std::optional<ImageContent>, ImageAssemblyError> add(const ImagePart& part, Clock::time_point now);

    // Drops an image past its time limit (the reason), so its memory goes back even
    // when no more pieces come.
    std::optional<ImageAssemblyError> expire(Clock::time_point now);

    // Forgets the image under way (a newer clip came instead).
    void abandon() noexcept;

    bool busy() const noexcept { return pending_.has_value(); }

private:
    struct Pending {
        std::uint32_t id;
        std::uint32_t width;
        std::uint32_t height;
        std::uint64_t total;  // pixel bytes
        Clock::time_point deadline;
        Bytes data;  // the size header, then the pixels received so far
    };
    ImageAssemblyError refuse(ImageAssemblyError::Kind kind, const ImagePart& part);

    ImageLimits limits_;
    std::optional<Pending> pending_;
    // The image last refused: its remaining pieces are dropped without a report each.
    std::optional<std::uint32_t> refused_;
};

}  // namespace core::message
