/*
 * Encodes and decodes sync messages. The first byte is a tag that selects a clip, a peers list, a
 * not-trusted notice, a file message (handled by `filetransfer`) or an extension with its own
 * sub-tag byte. `encode_into` dispatches on the variant into a buffer it clears first. `decode`
 * dispatches on the tag and checks every length and UTF-8 string before building a value.
 * `decode_taking` and `encode_split` avoid copying large payloads: the first turns the received
 * buffer itself into an image clip's data, and the second returns a head plus a view of the
 * payload to write after it. The file also holds the RGBA header helpers and the content digest.
 */
#include "message/message.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include "crypto/crypto.hpp"
#include "wire/bytes.hpp"
#include "wire/utf8.hpp"

namespace core::message {
namespace {

using namespace wire;

// Tag values are the first byte of every encoded message.
constexpr std::uint8_t TAG_CLIP = 1;
constexpr std::uint8_t TAG_PEERS = 2;
constexpr std::uint8_t TAG_NOT_TRUSTED = 3;
constexpr std::uint8_t TAG_FILE = 4;
constexpr std::uint8_t TAG_EXTENSION = 5;
// Sub-tags are the second byte of an extension message, after TAG_EXTENSION.
constexpr std::uint8_t EXT_FEATURES = 1;
constexpr std::uint8_t EXT_PING = 2;
constexpr std::uint8_t EXT_CLIP_AGE = 3;
constexpr std::uint8_t EXT_IMAGE_PART = 0x10;
// Image id, width, height, offset.
constexpr std::size_t IMAGE_PART_HEAD = 4 + 4 + 4 + 8;
constexpr std::uint8_t EXT_HASH_DEFERRED = 0x30;
constexpr std::uint8_t EXT_FILE_HASH = 0x31;
// The kind byte follows a clip's origin and selects how the rest is read.
constexpr std::uint8_t KIND_TEXT = 1;
constexpr std::uint8_t KIND_IMAGE = 2;

// `v` carries the offending value (a length, a tag) for the error; it defaults to 0.
tl::unexpected<FrameError> fail(FrameErrorKind k, std::uint64_t v = 0) { return tl::unexpected(FrameError{k, v}); }

// Everything of an image clip before its data.
tl::expected<void, FrameError> encode_image_head(const Clip& c, const ImageContent& img, Bytes& out) {
    // Layout: tag, length-prefixed origin, kind, length-prefixed mime; the data follows without a
    // length and runs to the end of the message.
    out.push_back(TAG_CLIP);
    if (auto r = put_str16(out, c.origin); !r) return r;
    out.push_back(KIND_IMAGE);
    return put_str16(out, img.mime);
}

tl::expected<void, FrameError> encode_clip(const Clip& c, Bytes& out) {
    if (const auto* img = std::get_if<ImageContent>(&c.content)) {
        if (auto r = encode_image_head(c, *img, out); !r) return r;
        put_bytes(out, img->data.view());
        return {};
    }
    out.push_back(TAG_CLIP);
    if (auto r = put_str16(out, c.origin); !r) return r;
    out.push_back(KIND_TEXT);
    // Text also has no length prefix: the decoder reads everything after the kind byte as text.
    put_bytes(out, std::get<TextContent>(c.content).text);
    return {};
}

tl::expected<void, FrameError> encode_peers(const Peers& p, Bytes& out) {
    // The count must fit the u16 field written below.
    if (p.peers.size() > std::numeric_limits<std::uint16_t>::max()) {
        return fail(FrameErrorKind::FieldTooLong, p.peers.size());
    }
    out.push_back(TAG_PEERS);
    put_u16(out, static_cast<std::uint16_t>(p.peers.size()));
    for (const auto& e : p.peers) {
        if (auto r = put_str16(out, e.device_id); !r) return r;
        // After each id the decoder reads exactly 32 key bytes.
        put_bytes(out, e.public_key);
    }
    return {};
}

// Where an image clip's data lies in the message, with its origin and mime, for a
// caller that takes the data from there instead of copying it.
struct ImageParts {
    std::string_view origin;
    std::string_view mime;
    ByteView data;
    bool found = false;
};

// When `image` is given, an image clip's data is not copied: its position is reported and an empty
// `Clip` is returned.
tl::expected<SyncMessage, FrameError> decode_clip(ByteView b, ImageParts* image = nullptr) {
    if (b.size() < 3) return fail(FrameErrorKind::Truncated);
    // `b.size()` is at least 3 here, so `b.size() - 3 < n` cannot wrap, where `3 + n` compared to
    // the size would.
    const std::size_t n = get_u16(b.data() + 1);
    if (b.size() - 3 < n) return fail(FrameErrorKind::Truncated);
    const std::string_view origin = as_text(b.subspan(3, n));
    if (!is_valid_utf8(origin)) return fail(FrameErrorKind::InvalidUtf8);
    ByteView rest = b.subspan(3 + n);
    // A clip must have a kind byte after its origin.
    if (rest.empty()) return fail(FrameErrorKind::Empty);

    const std::uint8_t kind = rest[0];
    if (kind == KIND_TEXT) {
        const std::string_view text = as_text(rest.subspan(1));
        if (!is_valid_utf8(text)) return fail(FrameErrorKind::InvalidUtf8);
        return Clip{std::string(origin), TextContent{std::string(text)}};
    }
    if (kind == KIND_IMAGE) {
        // The kind byte plus the u16 mime length.
        if (rest.size() < 3) return fail(FrameErrorKind::Truncated);
        const std::size_t m = get_u16(rest.data() + 1);
        if (rest.size() - 3 < m) return fail(FrameErrorKind::Truncated);
        const std::string_view mime = as_text(rest.subspan(3, m));
        if (!is_valid_utf8(mime)) return fail(FrameErrorKind::InvalidUtf8);
        ByteView data = rest.subspan(3 + m);
        if (image) {
            // The caller takes the data from where it lies.
            *image = ImageParts{origin, mime, data, true};
            return Clip{};
        }
        return Clip{std::string(origin), ImageContent{std::string(mime), Bytes(data.begin(), data.end())}};
    }
    // The error carries the unknown kind byte.
    return fail(FrameErrorKind::UnknownClipKind, kind);
}

tl::expected<SyncMessage, FrameError> decode_peers(ByteView b) {
    if (b.size() < 3) return fail(FrameErrorKind::Truncated);
    const std::size_t count = get_u16(b.data() + 1);
    ByteView rest = b.subspan(3);
    Peers peers;
    // Each entry takes at least 34 bytes, so the count a peer announces cannot make
    // this reserve more than the frame it sent.
    peers.peers.reserve(std::min(count, rest.size() / 34));
    for (std::size_t i = 0; i < count; ++i) {
        if (rest.size() < 2) return fail(FrameErrorKind::Truncated);
        const std::size_t k = get_u16(rest.data());
        rest = rest.subspan(2);
        // `k` is at most 65535, so `k + 32` cannot overflow.
        if (rest.size() < k + 32) return fail(FrameErrorKind::Truncated);
        const std::string_view id = as_text(rest.subspan(0, k));
        if (!is_valid_utf8(id)) return fail(FrameErrorKind::InvalidUtf8);
        PeerKey entry{std::string(id), {}};
        std::copy_n(rest.data() + k, 32, entry.public_key.begin());
        peers.peers.push_back(std::move(entry));
        // Bytes after the last counted entry are ignored.
        rest = rest.subspan(k + 32);
    }
    return peers;
}

// Two tag bytes then 20 header bytes (IMAGE_PART_HEAD), so a piece's head is 22 bytes and the
// pixels follow it unprefixed.
void encode_image_part_head(const ImagePart& p, Bytes& out) {
    out.push_back(TAG_EXTENSION);
    out.push_back(EXT_IMAGE_PART);
    put_u32(out, p.image_id);
    put_u32(out, p.width);
    put_u32(out, p.height);
    put_u64(out, p.offset);
}

void encode_extension(const Extension& e, Bytes& out) {
    if (const auto* part = std::get_if<ImagePart>(&e)) {
        encode_image_part_head(*part, out);
        put_bytes(out, part->bytes());
        return;
    }
    out.push_back(TAG_EXTENSION);
    std::visit(
        [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            // Ten bytes: u64 bits, then the u16 port; the decoder accepts fewer.
            if constexpr (std::is_same_v<T, Features>) {
                out.push_back(EXT_FEATURES);
                put_u64(out, v.bits);
                put_u16(out, v.listen_port);
            } else if constexpr (std::is_same_v<T, Ping>) {
                out.push_back(EXT_PING);
                // Only bit 0 is read back.
                out.push_back(v.answer ? 1 : 0);
            } else if constexpr (std::is_same_v<T, ClipAge>) {
                out.push_back(EXT_CLIP_AGE);
                put_u64(out, v.age_ms);
            } else if constexpr (std::is_same_v<T, HashDeferred>) {
                out.push_back(EXT_HASH_DEFERRED);
                put_bytes(out, v.id);
            } else if constexpr (std::is_same_v<T, FileHash>) {
                out.push_back(EXT_FILE_HASH);
                put_bytes(out, v.id);
                put_bytes(out, v.sha256);
            }
        },
        e);
}

// `b[0]` is TAG_EXTENSION and `b[1]` the sub-tag.
tl::expected<SyncMessage, FrameError> decode_extension(ByteView b) {
    if (b.size() < 2) return fail(FrameErrorKind::Truncated);
    const std::uint8_t sub = b[1];
    ByteView rest = b.subspan(2);
    switch (sub) {
        case EXT_FEATURES: {
            Features f;
            // A missing field stays 0, and bytes beyond the tenth are ignored.
            if (rest.size() >= 8) f.bits = get_u64(rest.data());
            if (rest.size() >= 10) f.listen_port = get_u16(rest.data() + 8);
            return SyncMessage{Extension{f}};
        }
        // A missing flag byte reads as no answer asked.
        case EXT_PING: return SyncMessage{Extension{Ping{!rest.empty() && (rest[0] & 1) != 0}}};
        case EXT_CLIP_AGE:
            if (rest.size() < 8) return fail(FrameErrorKind::Truncated);
            return SyncMessage{Extension{ClipAge{get_u64(rest.data())}}};
        case EXT_IMAGE_PART: {
            if (rest.size() < IMAGE_PART_HEAD) return fail(FrameErrorKind::Truncated);
            ImagePart p;
            p.image_id = get_u32(rest.data());
            p.width = get_u32(rest.data() + 4);
            p.height = get_u32(rest.data() + 8);
            p.offset = get_u64(rest.data() + 12);
            const ByteView bytes = rest.subspan(IMAGE_PART_HEAD);
            // The decoded piece owns a copy of its bytes, with `from` left at 0.
            p.source = std::make_shared<const Bytes>(bytes.begin(), bytes.end());
            p.length = bytes.size();
            return SyncMessage{Extension{std::move(p)}};
        }
        case EXT_HASH_DEFERRED: {
            HashDeferred d;
            // Only the first 16 bytes are read; any further bytes are ignored.
            if (rest.size() < d.id.size()) return fail(FrameErrorKind::Truncated);
            std::copy_n(rest.data(), d.id.size(), d.id.begin());
            return SyncMessage{Extension{d}};
        }
        case EXT_FILE_HASH: {
            FileHash h;
            if (rest.size() < h.id.size() + h.sha256.size()) return fail(FrameErrorKind::Truncated);
            std::copy_n(rest.data(), h.id.size(), h.id.begin());
            std::copy_n(rest.data() + h.id.size(), h.sha256.size(), h.sha256.begin());
            return SyncMessage{Extension{h}};
        }
        // The error carries the unknown sub-tag so a caller can skip the message.
        default: return fail(FrameErrorKind::UnknownExtensionTag, sub);
    }
}

}  // namespace

// Pieces are compared by their bytes, not by buffer or `from`, so a piece cut from a clip equals
// its decoded copy.
bool ImagePart::operator==(const ImagePart& o) const noexcept {
    return image_id == o.image_id && width == o.width && height == o.height && offset == o.offset &&
           std::ranges::equal(bytes(), o.bytes());
}

bool SharedBytes::operator==(const SharedBytes& other) const noexcept {
    // The same buffer is equal without comparing bytes.
    if (bytes_ == other.bytes_) return true;
    return std::ranges::equal(view(), other.view());
}

const char* kind_name(const ClipContent& c) noexcept {
    // Any content that is not text is named "image".
    return std::holds_alternative<TextContent>(c) ? "text" : "image";
}

// Only the content is hashed, not the origin, so the same text from two devices gives one digest.
// The kind byte comes first, so a text and an image differ, and for an image a zero byte marks
// where the mime ends before the data.
Digest content_digest(const ClipContent& c) {
    crypto::Sha256 h;
    if (const auto* t = std::get_if<TextContent>(&c)) {
        const std::uint8_t kind = KIND_TEXT;
        h.update({&kind, 1});
        h.update(crypto::as_bytes(t->text));
    } else {
        const auto& img = std::get<ImageContent>(c);
        const std::uint8_t head = KIND_IMAGE;
        const std::uint8_t sep = 0;
        h.update({&head, 1});
        h.update(crypto::as_bytes(img.mime));
        h.update({&sep, 1});
        h.update(img.data);
    }
    return h.finish();
}

tl::expected<void, FrameError> encode_into(const SyncMessage& m, Bytes& out) {
    // `out` is cleared, so a reused buffer holds only this message.
    out.clear();
    return std::visit(
        [&](const auto& v) -> tl::expected<void, FrameError> {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, Clip>) {
                return encode_clip(v, out);
            } else if constexpr (std::is_same_v<T, Peers>) {
                return encode_peers(v, out);
            } else if constexpr (std::is_same_v<T, NotTrusted>) {
                out.push_back(TAG_NOT_TRUSTED);
                put_bytes(out, v.device_id);
                return {};
            } else if constexpr (std::is_same_v<T, Extension>) {
                encode_extension(v, out);
                return {};
            } else {
                // The remaining alternative is a file message.
                return filetransfer::encode_file_message(v, out);
            }
        },
        m);
}

tl::expected<Bytes, FrameError> encode(const SyncMessage& m) {
    Bytes out;
    // Same encoding as `encode_into`, into a fresh buffer.
    if (auto r = encode_into(m, out); !r) return tl::unexpected(r.error());
    return out;
}

tl::expected<SyncMessage, FrameError> decode(ByteView b) {
    if (b.empty()) return fail(FrameErrorKind::Empty);
    switch (b[0]) {
        case TAG_CLIP: return decode_clip(b);
        case TAG_PEERS: return decode_peers(b);
        case TAG_NOT_TRUSTED: {
            const std::string_view id = as_text(b.subspan(1));
            if (!is_valid_utf8(id)) return fail(FrameErrorKind::InvalidUtf8);
            return NotTrusted{std::string(id)};
        }
        case TAG_FILE: {
            auto f = filetransfer::decode_file_message(b);
            if (!f) return tl::unexpected(f.error());
            return SyncMessage{std::move(*f)};
        }
        case TAG_EXTENSION: return decode_extension(b);
        // The error carries the unknown tag byte.
        default: return fail(FrameErrorKind::UnknownMessageTag, b[0]);
    }
}

// `at` must view bytes inside `buffer`. Only for an image clip is `buffer` taken over and left
// empty; any other message is decoded by copying, and `buffer` is untouched.
tl::expected<SyncMessage, FrameError> decode_taking(Bytes& buffer, ByteView at) {
    if (at.empty() || at[0] != TAG_CLIP) return decode(at);
    ImageParts image;
    auto decoded = decode_clip(at, &image);
    if (!decoded || !image.found) return decoded;
    // Origin and mime point into `buffer` and are copied into strings here, before the memmove
    // overwrites them.
    Clip clip{std::string(image.origin), ImageContent{std::string(image.mime), {}}};
    // The strings are copied out before their bytes are moved over.
    const std::size_t from = static_cast<std::size_t>(image.data.data() - buffer.data());
    const std::size_t n = image.data.size();
    // `memmove`, because the data's new place at the start may overlap its old one. After the
    // resize, the buffer holds only the image data, and its storage is moved into the clip rather
    // than copied.
    std::memmove(buffer.data(), buffer.data() + from, n);
    buffer.resize(n);
    std::get<ImageContent>(clip.content).data = SharedBytes(std::move(buffer));
    // A moved-from vector is only valid but unspecified, so it is reset to empty explicitly.
    buffer = Bytes{};
    return SyncMessage{std::move(clip)};
}

// `head` receives everything before the payload, and the returned view is the payload to write
// after it. For a message without a large payload, `head` is the whole encoding and the view is
// empty.
tl::expected<ByteView, FrameError> encode_split(const SyncMessage& m, Bytes& head) {
    if (const auto* clip = std::get_if<Clip>(&m)) {
        if (const auto* img = std::get_if<ImageContent>(&clip->content)) {
            head.clear();
            if (auto r = encode_image_head(*clip, *img, head); !r) return tl::unexpected(r.error());
            return img->data.view();
        }
    } else if (const auto* file = std::get_if<filetransfer::FileMessage>(&m)) {
        if (const auto* chunk = std::get_if<filetransfer::Chunk>(file)) {
            // `encode_chunk_head` replaces `head`'s contents, so no clear is needed.
            filetransfer::encode_chunk_head(*chunk, head);
            return ByteView(chunk->data);
        }
    } else if (const auto* ext = std::get_if<Extension>(&m)) {
        if (const auto* part = std::get_if<ImagePart>(ext)) {
            head.clear();
            encode_image_part_head(*part, head);
            return part->bytes();
        }
    }
    // `encode_into` clears `head` itself.
    if (auto r = encode_into(m, head); !r) return tl::unexpected(r.error());
    return ByteView{};
}

std::optional<RgbaView> parse_rgba(ByteView data) noexcept {
    // The data must hold at least the two u32 sides.
    if (data.size() < 8) return std::nullopt;
    const std::uint32_t w = get_u32(data.data());
    const std::uint32_t h = get_u32(data.data() + 4);
    // 4·w·h fits in 64 bits for any 32-bit w and h.
    const std::uint64_t need = std::uint64_t{4} * w * h;
    // The data must match exactly: a 2×2 header followed by 15 pixel bytes is refused, because 16
    // are needed.
    if (data.size() - 8 != need) return std::nullopt;
    return RgbaView{w, h, data.subspan(8)};
}

Bytes make_rgba(std::uint32_t width, std::uint32_t height, ByteView pixels) {
    Bytes out;
    // Width, then height, then the pixels: the layout that `parse_rgba` reads.
    out.reserve(8 + pixels.size());
    put_u32(out, width);
    put_u32(out, height);
    put_bytes(out, pixels);
    return out;
}

}  // namespace core::message
