/*
 * An in-memory clipboard whose every content change, whether its own write_text or write_image or
 * a test's set_ hook, takes the one mutex, replaces all held forms, advances count_ and sets or
 * clears the secret mark. Reads and writes first check the failure counters armed by fail_reads
 * and fail_writes, and each refused call uses up one. Only the set_ hooks notify the listener.
 * They copy it under the lock and call it after the lock is released, so the listener may call
 * back into the clipboard.
 */
#include "clipboard/memory_clipboard.hpp"

#include "clipboard/image_codec.hpp"

namespace desktop::clipboard {

namespace {
// Shared by read_text and read_image so both report the same error when refused.
ClipboardError read_refused() {
    return ClipboardError(ClipboardErrorKind::Unknown, "NSPasteboard#pasteboardItems errored");
}
}  // namespace

// The count starts at 0 and only rises; hiding it changes what is answered, not the count itself.
std::optional<std::uint64_t> MemoryClipboard::change_count() {
    std::lock_guard lock(mutex_);
    if (hide_count_) return std::nullopt;
    return count_;
}

tl::expected<std::optional<std::string>, ClipboardError> MemoryClipboard::read_text() {
    std::lock_guard lock(mutex_);
    // A refused read uses up one armed failure and leaves the content alone: after fail_reads(1),
    // the first read fails and the second returns the text.
    if (failing_reads_ > 0) {
        --failing_reads_;
        return tl::unexpected(read_refused());
    }
    // has_text_ rather than text_.empty() decides, so an empty string that was copied reads back
    // as "" and not as no text.
    if (!has_text_) return std::optional<std::string>{};
    return std::optional<std::string>{text_};
}

tl::expected<std::optional<EncodedImage>, ClipboardError> MemoryClipboard::read_image() {
    std::lock_guard lock(mutex_);
    if (failing_reads_ > 0) {
        --failing_reads_;
        return tl::unexpected(read_refused());
    }
    // An encoded image is returned in its own format, for example the TIFF given to
    // set_text_and_image, without conversion.
    if (image_) return std::optional<EncodedImage>{*image_};
    if (rgba_) {
        // An image this clipboard was given as pixels is offered as PNG, as a
        // desktop clipboard would offer it to other programs.
        auto png = encode_png(rgba_->width, rgba_->height, rgba_->pixels);
        // The encoding runs under the lock on every read, and a codec failure is passed on as the
        // read's error.
        if (!png) return tl::unexpected(png.error());
        return std::optional<EncodedImage>{EncodedImage{ImageFormat::Png, std::move(*png)}};
    }
    return std::optional<EncodedImage>{};
}

tl::expected<void, ClipboardError> MemoryClipboard::write_text(std::string_view text) {
    std::lock_guard lock(mutex_);
    // Attempts are counted before the refusal check, so after fail_writes(2) and three writes,
    // write_attempts is 3 and writes is 1.
    ++write_attempts_;
    // The refusal returns before any field changes, so the content and the count stay as they
    // were.
    if (failing_writes_ > 0) {
        --failing_writes_;
        return tl::unexpected(
            ClipboardError(ClipboardErrorKind::Unknown, "NSPasteboard#writeObjects: returned false"));
    }
    text_.assign(text);
    has_text_ = true;
    // Every form is cleared so that a later read_image cannot return an older picture behind the
    // new text.
    image_.reset();
    rgba_.reset();
    ++count_;
    secret_ = false;
    ++writes_;
    // No tell_listener here: the clipboard's own writes are not reported as another program's
    // copy.
    return {};
}

tl::expected<void, ClipboardError> MemoryClipboard::write_image(std::uint32_t width, std::uint32_t height,
                                                                ByteView pixels) {
    std::lock_guard lock(mutex_);
    ++write_attempts_;
    if (failing_writes_ > 0) {
        --failing_writes_;
        return tl::unexpected(ClipboardError(
            ClipboardErrorKind::Unknown,
            "Failed to write the image to the pasteboard (`writeObjects` returned NO)."));
    }
    // The product is taken in size_t, and a 1 x 1 picture needs exactly 4 bytes. A malformed write
    // counts as an attempt but changes nothing.
    if (width == 0 || height == 0 || pixels.size() != std::size_t{width} * height * 4)
        return tl::unexpected(ClipboardError(ClipboardErrorKind::MalformedRgba));
    text_.clear();
    has_text_ = false;
    image_.reset();
    // The pixels are copied, so the caller's view need not outlive the call.
    rgba_ = RgbaImage{width, height, Bytes(pixels.begin(), pixels.end())};
    ++count_;
    secret_ = false;
    ++writes_;
    return {};
}

void MemoryClipboard::on_change(std::function<void()> changed) {
    std::lock_guard lock(mutex_);
    listener_ = std::move(changed);
}

void MemoryClipboard::tell_listener() {
    std::function<void()> listener;
    {
        std::lock_guard lock(mutex_);
        // The listener is copied under the lock so that on_change may replace it while the copy
        // runs.
        listener = listener_;
    }
    // A listener cleared with on_change(nullptr) is empty and is skipped.
    if (listener) listener();
}

void MemoryClipboard::set_text(std::string text) {
    {
        std::lock_guard lock(mutex_);
        text_ = std::move(text);
        has_text_ = true;
        image_.reset();
        rgba_.reset();
        ++count_;
        secret_ = false;
    }
    // The listener is called only after the lock scope has closed.
    tell_listener();
}

void MemoryClipboard::set_secret_text(std::string text) {
    {
        std::lock_guard lock(mutex_);
        text_ = std::move(text);
        has_text_ = true;
        image_.reset();
        rgba_.reset();
        ++count_;
        // Only this hook sets the mark; every other change clears it.
        secret_ = true;
    }
    tell_listener();
}

tl::expected<bool, ClipboardError> MemoryClipboard::holds_secret() {
    std::lock_guard lock(mutex_);
    return secret_;
}

void MemoryClipboard::set_image(EncodedImage image) {
    {
        std::lock_guard lock(mutex_);
        text_.clear();
        has_text_ = false;
        image_ = std::move(image);
        rgba_.reset();
        ++count_;
        secret_ = false;
    }
    tell_listener();
}

void MemoryClipboard::set_text_and_image(std::string text, EncodedImage image) {
    {
        std::lock_guard lock(mutex_);
        text_ = std::move(text);
        has_text_ = true;
        // Both forms are held at once; content() reports the text first.
        image_ = std::move(image);
        rgba_.reset();
        ++count_;
        secret_ = false;
    }
    tell_listener();
}

void MemoryClipboard::fail_reads(int n) {
    std::lock_guard lock(mutex_);
    // The count is replaced, not added to, and zero or a negative count disables refusals.
    failing_reads_ = n;
}

void MemoryClipboard::fail_writes(int n) {
    std::lock_guard lock(mutex_);
    failing_writes_ = n;
}

void MemoryClipboard::hide_change_count(bool hide) {
    std::lock_guard lock(mutex_);
    hide_count_ = hide;
}

MemoryClipboard::Content MemoryClipboard::content() const {
    std::lock_guard lock(mutex_);
    // Text is reported before an encoded image, and an encoded image before an RGBA one.
    if (has_text_) return text_;
    if (image_) return *image_;
    if (rgba_) return Rgba{*rgba_};
    return Empty{};
}

std::uint64_t MemoryClipboard::writes() const {
    std::lock_guard lock(mutex_);
    return writes_;
}

std::uint64_t MemoryClipboard::write_attempts() const {
    std::lock_guard lock(mutex_);
    return write_attempts_;
}

}  // namespace desktop::clipboard
