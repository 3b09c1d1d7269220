// Sync messages: everything two paired devices say to each other after the
// handshake, one message per sealed frame. The codec knows nothing of frames or keys.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "filetransfer/file_message.hpp"
#include "message/extension.hpp"
#include "wire/frame_error.hpp"

namespace core::message {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;
using Key32 = std::array<std::uint8_t, 32>;
using Digest = std::array<std::uint8_t, 32>;

// The mime of every image taken from this system's clipboard: u32 width, u32
// height (big-endian), then width*height RGBA pixels, not premultiplied.
inline constexpr const char* RGBA_MIME = "image/x-tallowmere-rgba";

struct TextContent {
    std::string text;
    bool operator==(const TextContent&) const = default;
};

// Bytes that several holders read and none changes. A screenshot's 16 MB are held at
// once by the history, the outbound broadcast, each session's writer and the
// clipboard that serves them; copying a clip copies only this handle. Any thread may
// read the bytes; the last holder to let go frees them.
class SharedBytes {
public:
    SharedBytes() = default;
    SharedBytes(Bytes bytes)  // NOLINT: implicit, so a clip can be built from its bytes
        : bytes_(std::make_shared<const Bytes>(std::move(bytes))) {}
    SharedBytes(std::initializer_list<std::uint8_t> bytes) : SharedBytes(Bytes(bytes)) {}

    const std::uint8_t* data() const noexcept { return bytes_ ? bytes_->data() : nullptr; }
    std::size_t size() const noexcept { return bytes_ ? bytes_->size() : 0; }
    bool empty() const noexcept { return size() == 0; }
    ByteView view() const noexcept { return {data(), size()}; }
    operator ByteView() const noexcept { return view(); }  // NOLINT: reads as the bytes it holds
    const std::uint8_t* begin() const noexcept { return data(); }
    const std::uint8_t* end() const noexcept { return data() + size(); }
    // Keeps the bytes alive for a holder outside this vocabulary (a clipboard layer).
    std::shared_ptr<const void> owner() const noexcept { return bytes_; }
    // The buffer itself, for a holder that reads a part of it later (an image sent in pieces).
    std::shared_ptr<const Bytes> buffer() const noexcept { return bytes_; }

    // Equal bytes, whether or not they are the same buffer.
    bool operator==(const SharedBytes& other) const noexcept;

private:
    std::shared_ptr<const Bytes> bytes_;
};

struct ImageContent {
    std::string mime;
    SharedBytes data;
    bool operator==(const ImageContent&) const = default;
};

// Clip kinds 1 (text) and 2 (image), in that order.
using ClipContent = std::variant<TextContent, ImageContent>;

// "text" or "image".
const char* kind_name(const ClipContent& c) noexcept;
// SHA-256 of the content alone (never the origin), used for echo suppression.
Digest content_digest(const ClipContent& c);

struct Clip {
    std::string origin;
    ClipContent content;
    Digest digest() const { return content_digest(content); }
    bool operator==(const Clip&) const = default;
};

struct PeerKey {
    std::string device_id;
    Key32 public_key{};
    bool operator==(const PeerKey&) const = default;
};

struct Peers {
    std::vector<PeerKey> peers;
    bool operator==(const Peers&) const = default;
};

struct NotTrusted {
    std::string device_id;
    bool operator==(const NotTrusted&) const = default;
};

// Tags 1..5 in this order.
using SyncMessage = std::variant<Clip, Peers, NotTrusted, filetransfer::FileMessage, Extension>;

// Refuses only a string or list that its 16-bit length cannot express (FieldTooLong);
// nothing is ever cut.
tl::expected<Bytes, wire::FrameError> encode(const SyncMessage& m);
// The same into `out`, replacing its content and reusing its capacity.
tl::expected<void, wire::FrameError> encode_into(const SyncMessage& m, Bytes& out);

tl::expected<SyncMessage, wire::FrameError> decode(ByteView bytes);
// The same for a message that lies at `at` in `buffer`: an image clip takes its data
// by moving the bytes to the front of `buffer` and keeping the buffer, so a large
// picture is never copied; any other message is decoded as above and leaves
// `buffer` as it was.
tl::expected<SyncMessage, wire::FrameError> decode_taking(Bytes& buffer, ByteView at);

// Encodes `m` into `head` except for its trailing bytes (an image clip's data, a file
// chunk's data), which are returned as a view into `m`: head then tail is the
// encoding, so a sealer can read the large part where it lies. Errors are encode's.
tl::expected<ByteView, wire::FrameError> encode_split(const SyncMessage& m, Bytes& head);

// A parsed image/x-tallowmere-rgba payload; pixels point into the given data.
struct RgbaView {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    ByteView pixels;
};
// Nothing when the data is shorter than 8 bytes or its pixel count does not match.
std::optional<RgbaView> parse_rgba(ByteView data) noexcept;
Bytes make_rgba(std::uint32_t width, std::uint32_t height, ByteView pixels);

}  // namespace core::message
