/*
 * Cuts an RGBA clip into `ImagePart`s that share the clip's buffer, and puts the pieces back
 * together on the receiving side, one image at a time. `ImageAssembly::add` first checks the
 * deadline. A piece at offset 0 is checked against the size limits and starts a new `Pending`.
 * Every piece must continue exactly where the received bytes end, with the same id and sides, and
 * pieces are appended until the total pixel bytes are there. Any refusal drops the pending image
 * and stores its id in `refused_`, so that image's later pieces return nothing instead of an error
 * each. `expire` and `abandon` free the memory between pieces.
 */
#include "message/image_parts.hpp"

#include <algorithm>

namespace core::message {

bool can_send_in_parts(const ImageContent& image) noexcept {
    // Both checks are needed: the mime must match, and the 8-byte header's sides must account for
    // exactly the bytes that follow.
    return image.mime == RGBA_MIME && parse_rgba(image.data).has_value();
}

ImagePart image_part(const ImageContent& image, std::uint32_t image_id, std::uint64_t offset,
                     std::size_t part_bytes) {
    const auto rgba = parse_rgba(image.data);
    ImagePart part;
    part.image_id = image_id;
    // An unparsable clip yields zero sides and an empty piece, which a receiver refuses as BadSize
    // at offset 0.
    part.width = rgba ? rgba->width : 0;
    part.height = rgba ? rgba->height : 0;
    part.offset = offset;
    part.source = image.data.buffer();
    // An offset at or past the end of the pixels leaves `from` and `length` at 0, which gives an
    // empty piece.
    if (rgba && offset < rgba->pixels.size()) {
        // `from` indexes the whole clip buffer, header included: the pixels start 8 bytes in, so
        // offset 4096 gives from = 4104.
        part.from = static_cast<std::size_t>(rgba->pixels.data() - image.data.data()) + offset;
        // The last piece is shorter: a 1025×7 image has 28700 pixel bytes, so at offset 28672 with
        // 4096 asked the length is 28.
        part.length = static_cast<std::size_t>(std::min<std::uint64_t>(part_bytes, rgba->pixels.size() - offset));
    }
    return part;
}

std::string ImageAssemblyError::message() const {
    const std::string size = std::to_string(width_) + "×" + std::to_string(height_);
    switch (kind_) {
        case Kind::BadSize: return "image of " + size + " refused: not a size this device takes";
        case Kind::OutOfOrder: return "image of " + size + " dropped: a piece came out of order";
        case Kind::Overrun: return "image of " + size + " dropped: a piece runs past its end";
        case Kind::TooSlow: return "image of " + size + " dropped: it did not arrive in time";
    }
    // Reached only by a `kind_` value outside the enumerators.
    return "image of " + size + " dropped";
}

ImageAssemblyError ImageAssembly::refuse(ImageAssemblyError::Kind kind, const ImagePart& part) {
    // Every refusal frees the image under way and remembers the id so its remaining pieces are
    // dropped quietly.
    pending_.reset();
    refused_ = part.image_id;
    return ImageAssemblyError(kind, part.width, part.height);
}

tl::expected<std::optional<ImageContent>, ImageAssemblyError> ImageAssembly::add(const ImagePart& part,
                                                                                  Clock::time_point now) {
    using Kind = ImageAssemblyError::Kind;
    // Expiry is checked before anything else, so a stale image is dropped even when its own next
    // piece is what arrives. A piece at offset 0 discards the late report and starts the new
    // image.
    if (auto late = expire(now)) {
        // The late image's own next piece ends with this report; a new image goes on.
        if (part.offset != 0) {
            refused_ = part.image_id;
            return tl::unexpected(*late);
        }
    }
    if (part.offset == 0) {
        // A new image clears the quiet-drop id, so after this any piece of an older image is
        // reported OutOfOrder.
        pending_.reset();
        refused_.reset();
        // For example, 8×8 gives 256 pixel bytes; `total` is what later pieces are counted
        // against.
        const std::uint64_t total = std::uint64_t{4} * part.width * part.height;
        if (part.width == 0 || part.height == 0 || part.width > limits_.max_side || part.height > limits_.max_side ||
            total > limits_.max_bytes)
            return tl::unexpected(refuse(Kind::BadSize, part));
        // The deadline runs from the first piece, not from the latest one.
        Pending p{part.image_id, part.width, part.height, total, now + limits_.max_time, {}};
        // Reserved, not filled: pages are touched only as pieces arrive, so a peer
        // that announces a large image and stops costs what it sent.
        p.data = make_rgba(part.width, part.height, {});
        // The first 8 bytes are the size header from `make_rgba`; pixel bytes are appended after
        // them.
        p.data.reserve(8 + total);
        pending_ = std::move(p);
    } else if (!pending_) {
        // Without an image under way, only pieces of the last refused image are dropped silently;
        // any other piece is out of order.
        if (refused_ == part.image_id) return std::nullopt;
        return tl::unexpected(refuse(Kind::OutOfOrder, part));
    }
    auto& p = *pending_;
    // `p.data.size() - 8` is the number of pixel bytes received so far, so a repeated, skipped or
    // first-not-at-0 piece fails here. This also holds for the piece that just opened the image:
    // offset 0 against 8 - 8.
    if (part.image_id != p.id || part.width != p.width || part.height != p.height ||
        part.offset != p.data.size() - 8)
        return tl::unexpected(refuse(Kind::OutOfOrder, part));
    const auto bytes = part.bytes();
    // The offset equals the bytes received, and those never exceed `total`, so the subtraction
    // cannot wrap; bytes beyond `total` count as Overrun.
    if (bytes.size() > p.total - part.offset) return tl::unexpected(refuse(Kind::Overrun, part));
    p.data.insert(p.data.end(), bytes.begin(), bytes.end());
    if (p.data.size() - 8 < p.total) return std::nullopt;
    // `p.data` now holds exactly the header plus 4·width·height pixels, a clip that `parse_rgba`
    // accepts.
    ImageContent done{RGBA_MIME, SharedBytes(std::move(p.data))};
    pending_.reset();
    return std::optional<ImageContent>{std::move(done)};
}

std::optional<ImageAssemblyError> ImageAssembly::expire(Clock::time_point now) {
    // The deadline is inclusive: at exactly `deadline` the image expires.
    if (!pending_ || now < pending_->deadline) return std::nullopt;
    ImageAssemblyError late(ImageAssemblyError::Kind::TooSlow, pending_->width, pending_->height);
    refused_ = pending_->id;
    pending_.reset();
    return late;
}

// Unlike `refuse` and `expire`, this does not set `refused_`, so later pieces of the abandoned
// image are reported OutOfOrder.
void ImageAssembly::abandon() noexcept { pending_.reset(); }

}  // namespace core::message
