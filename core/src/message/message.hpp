// Sync messages: everything two paired devices say to each other after the
// handshake, one message per sealed frame. The codec knows nothing of frames or keys.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "filetransfer/file_message.hpp"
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

struct ImageContent {
    std::string mime;
    Bytes data;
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

// Tags 1..4 in this order.
using SyncMessage = std::variant<Clip, Peers, NotTrusted, filetransfer::FileMessage>;

// Refuses only a string or list that its 16-bit length cannot express (FieldTooLong);
// nothing is ever cut.
tl::expected<Bytes, wire::FrameError> encode(const SyncMessage& m);
// The same into `out`, replacing its content and reusing its capacity.
tl::expected<void, wire::FrameError> encode_into(const SyncMessage& m, Bytes& out);

tl::expected<SyncMessage, wire::FrameError> decode(ByteView bytes);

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
