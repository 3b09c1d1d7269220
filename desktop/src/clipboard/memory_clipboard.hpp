// A clipboard held in memory: for tests and for a node that runs without a desktop.
// It holds one text or one typed image, counts its changes like a system clipboard,
// and can be told to refuse reads or writes. Its own methods and the test hooks lock
// one mutex, so a test may drive it from another thread than the one using it.
// Another program's copy (the `set_` hooks) calls the `on_change` listener on the
// thread that made it, after the mutex is released, as a desktop clipboard tells
// of a new owner; the clipboard's own writes do not.
#pragma once

#include <mutex>
#include <variant>

#include "clipboard/clipboard.hpp"

namespace desktop::clipboard {

class MemoryClipboard final : public Clipboard {
public:
    // What the clipboard holds: nothing, a text, or an encoded or RGBA image.
    struct Empty {
        bool operator==(const Empty&) const = default;
    };
    struct Rgba {
        RgbaImage image;
        bool operator==(const Rgba&) const = default;
    };
    using Content = std::variant<Empty, std::string, EncodedImage, Rgba>;

    std::optional<std::uint64_t> change_count() override;
    tl::expected<std::optional<std::string>, ClipboardError> read_text() override;
    tl::expected<std::optional<EncodedImage>, ClipboardError> read_image() override;
    tl::expected<void, ClipboardError> write_text(std::string_view text) override;
    tl::expected<void, ClipboardError> write_image(std::uint32_t width, std::uint32_t height,
                                                   ByteView pixels) override;
    void on_change(std::function<void()> changed) override;
    tl::expected<bool, ClipboardError> holds_secret() override;

    // Another program's copy: replaces the content and moves the change count.
    void set_text(std::string text);
    void set_image(EncodedImage image);
    // A password manager's copy: a text marked with SECRET_HINT (the next copy of any
    // other kind clears the mark).
    void set_secret_text(std::string text);
    // Both at once, as programs that offer several forms do (text is read first).
    void set_text_and_image(std::string text, EncodedImage image);

    // The next `n` reads (each call of read_text or read_image) fail.
    void fail_reads(int n);
    // The next `n` writes fail, before anything is changed.
    void fail_writes(int n);
    // While set, change_count answers none, as a system without a counter would.
    void hide_change_count(bool hide);

    Content content() const;
    std::uint64_t writes() const;  // successful writes so far
    std::uint64_t write_attempts() const;

private:
    // Calls the listener, if any, outside the mutex.
    void tell_listener();

    mutable std::mutex mutex_;
    std::function<void()> listener_;
    std::string text_;
    bool has_text_ = false;
    bool secret_ = false;
    std::optional<EncodedImage> image_;
    std::optional<RgbaImage> rgba_;
    std::uint64_t count_ = 0;
    int failing_reads_ = 0;
    int failing_writes_ = 0;
    bool hide_count_ = false;
    std::uint64_t writes_ = 0;
    std::uint64_t write_attempts_ = 0;
};

}  // namespace desktop::clipboard
