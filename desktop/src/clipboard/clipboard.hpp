// The platform seam for the system clipboard: the few operations the clipboard
// thread needs, with one error type that renders the texts the engine reports.
//
// A `Clipboard` is used by one thread at a time (in the program: only the clipboard
// thread). Implementations may run threads of their own behind it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

namespace desktop::clipboard {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

enum class ClipboardErrorKind {
    // No clipboard at all (no display, no server).
    Unavailable,
    // A read or write the system refused; `detail` says which.
    Unknown,
    // Image data (or text) that could not be turned into the form asked for.
    ConversionFailure,
    // Raised before the clipboard is touched, for an image clip of another type.
    UnsupportedMime,
    // Raised before the clipboard is touched, for an RGBA clip whose size is wrong.
    MalformedRgba,
};

class ClipboardError {
public:
    explicit ClipboardError(ClipboardErrorKind kind, std::string detail = {})
        : kind_(kind), detail_(std::move(detail)) {}
    ClipboardErrorKind kind() const noexcept { return kind_; }
    // The system's own words for Unknown, the mime for UnsupportedMime, and for
    // ConversionFailure the decoder's reason (kept for logs, not rendered).
    const std::string& detail() const noexcept { return detail_; }
    std::string message() const;
    bool operator==(const ClipboardError&) const = default;

private:
    ClipboardErrorKind kind_;
    std::string detail_;
};

// Containers another program may offer an image in, in the order they are preferred.
enum class ImageFormat { Tiff, Png, Jpeg };

struct EncodedImage {
    ImageFormat format = ImageFormat::Tiff;
    Bytes data;
    bool operator==(const EncodedImage&) const = default;
};

// 8-bit RGBA, straight (not premultiplied) alpha, rows top to bottom, no padding.
struct RgbaImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    Bytes pixels;
    bool operator==(const RgbaImage&) const = default;
};

// Pixels in a buffer that other holders share (the clip they belong to): a layer
// that serves the picture after the write keeps `owner` alive instead of copying.
struct SharedPixels {
    std::shared_ptr<const void> owner;
    ByteView pixels;
};

// The MIME type (on X11: the target) with which password managers mark a secret.
inline constexpr std::string_view SECRET_HINT = "x-kde-passwordManagerHint";

class Clipboard {
public:
    virtual ~Clipboard() = default;

    // A number that moves whenever the clipboard's content may have changed; none when
    // the system cannot tell. Cheap enough to call on every poll.
    virtual std::optional<std::uint64_t> change_count() = 0;

    // Asks the layer to call `changed` as soon as it learns that another program
    // changed the clipboard, so its user need not wait for the next poll; null stops
    // the calls. `changed` may run on any of the layer's threads, often, and must be
    // cheap. The default does nothing: a layer that learns of changes only when
    // asked is polled.
    virtual void on_change(std::function<void()> changed) { (void)changed; }

    // True when the program that owns the clipboard marks its content as a secret
    // (password managers offer the type SECRET_HINT beside it; its presence counts,
    // not its value). Such content is neither sent to peers nor kept in the history.
    // The default knows of no marks.
    virtual tl::expected<bool, ClipboardError> holds_secret() { return false; }

    // The clipboard's plain text; none when it holds no text. An error is a read the
    // system refused or that did not finish in time.
    virtual tl::expected<std::optional<std::string>, ClipboardError> read_text() = 0;

    // The clipboard's image in the best container offered; none when it holds none.
    virtual tl::expected<std::optional<EncodedImage>, ClipboardError> read_image() = 0;

    // Each replaces the whole content of the clipboard with one item.
    virtual tl::expected<void, ClipboardError> write_text(std::string_view text) = 0;
    // `pixels` holds exactly width * height * 4 bytes, width and height non-zero.
    virtual tl::expected<void, ClipboardError> write_image(std::uint32_t width, std::uint32_t height,
                                                           ByteView pixels) = 0;
    // The same for pixels the caller shares; the default writes them as above.
    virtual tl::expected<void, ClipboardError> write_shared_image(std::uint32_t width, std::uint32_t height,
                                                                  const SharedPixels& pixels) {
        return write_image(width, height, pixels.pixels);
    }
};

// The clipboard of the session this program runs in, chosen as system_clipboard.hpp
// says for Backend::Auto, or Unavailable.
tl::expected<std::unique_ptr<Clipboard>, ClipboardError> open_system_clipboard();

}  // namespace desktop::clipboard
