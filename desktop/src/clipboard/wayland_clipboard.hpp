// The Wayland clipboard behind the Clipboard seam, through the compositor's
// data-control protocol: ext_data_control_manager_v1 where it is offered, else
// zwlr_data_control_manager_v1. Data control needs no surface and no focus, so the
// layer sees and sets the clipboard while this program has no window at all.
//
// Threads: one connection to the compositor, owned by the event thread started here.
// It dispatches every event (new selections, their MIME types, the clear, requests for
// the data this program offers), and it alone makes requests and destroys proxies.
// The caller (the clipboard thread) hands it jobs through a queue and reads a
// selection's data from its own end of a pipe, with poll, so a slow or silent owner
// costs it at most ANSWER_WAIT per pause and READ_CAP in all. Data this program
// serves goes out through non-blocking pipes polled by the event thread, so a reader
// that stops reading holds up nobody; it is dropped after a while.
//
// Text is offered as text/plain;charset=utf-8, text/plain, UTF8_STRING, TEXT and
// STRING (the same UTF-8 bytes under every name, as Wayland programs do); an RGBA
// image as image/png, encoded once, when first asked for. The selection this program
// set is recognised by a private MIME type of its own among the offered ones, so its
// own copies move no change count and are never read back as another program's.
#pragma once

#include <memory>
#include <string>

#include "clipboard/clipboard.hpp"

namespace desktop::clipboard {

class WaylandClipboard final : public Clipboard {
public:
    // `display` as for wl_display_connect (null: $WAYLAND_DISPLAY). Unavailable when
    // no compositor can be reached, or when it offers no data-control global (the
    // error's detail names the protocol then).
    static tl::expected<std::unique_ptr<WaylandClipboard>, ClipboardError> open(const char* display = nullptr);
    ~WaylandClipboard() override;

    // The global in use: "ext_data_control_manager_v1" or "zwlr_data_control_manager_v1".
    const std::string& protocol() const;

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
    explicit WaylandClipboard(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace desktop::clipboard
