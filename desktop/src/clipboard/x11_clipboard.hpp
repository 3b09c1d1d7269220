// The X11 CLIPBOARD selection behind the Clipboard seam.
//
// Two display connections, each owned by one thread:
//   - the reader connection belongs to the caller (the clipboard thread): it converts
//     CLIPBOARD into a property of a hidden window, waiting at most about a second
//     for each answer (INCR transfers keep going as long as chunks keep coming);
//   - the serving connection belongs to the selection thread started here: it owns
//     a second hidden window, takes CLIPBOARD ownership when asked, answers other
//     programs' requests at any time (INCR for large answers), and counts XFixes
//     owner-change notifications, which is the change count (no round trip per poll),
//     and calls the `on_change` listener on each one that names another owner.
// The two threads share only the offer being served and the request to own a new
// one, under one mutex; the change counter is atomic.
//
// Text is offered as UTF8_STRING, text/plain;charset=utf-8 and STRING; an RGBA
// image is offered as image/png and encoded once, when first asked for. Ownership ends with this
// object: X11 keeps no clipboard content after its owner is gone unless a
// clipboard manager takes it over.
#pragma once

#include <memory>

#include "clipboard/clipboard.hpp"

namespace desktop::clipboard {

class X11Clipboard final : public Clipboard {
public:
    // `display` as for XOpenDisplay (null: $DISPLAY). Unavailable when no X server
    // can be reached.
    static tl::expected<std::unique_ptr<X11Clipboard>, ClipboardError> open(const char* display = nullptr);
    ~X11Clipboard() override;

    std::optional<std::uint64_t> change_count() override;
    void on_change(std::function<void()> changed) override;
    tl::expected<bool, ClipboardError> holds_secret() override;
    tl::expected<std::optional<std::string>, ClipboardError> read_text() override;
    tl::expected<std::optional<EncodedImage>, ClipboardError> read_image() override;
    tl::expected<void, ClipboardError> write_text(std::string_view text) override;
    tl::expected<void, ClipboardError> write_image(std::uint32_t width, std::uint32_t height,
                                                   ByteView pixels) override;
    tl::expected<void, ClipboardError> write_shared_image(std::uint32_t width, std::uint32_t height,
                                                          const SharedPixels& pixels) override;

    struct Impl;

private:
    explicit X11Clipboard(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace desktop::clipboard
