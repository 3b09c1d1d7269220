// File-transfer messages: the fifth kind of sync message, and the transfer id.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "wire/frame_error.hpp"

namespace core::filetransfer {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;
using TransferId = std::array<std::uint8_t, 16>;
using Sha256Digest = std::array<std::uint8_t, 32>;

struct Offer {
    TransferId id{};
    std::string name;
    std::uint64_t size = 0;
    Sha256Digest sha256{};
    std::uint32_t chunk_size = 0;
    bool operator==(const Offer&) const = default;
};

struct Accept {
    TransferId id{};
    std::uint64_t offset = 0;
    bool operator==(const Accept&) const = default;
};

struct Chunk {
    TransferId id{};
    std::uint64_t offset = 0;
    Bytes data;
    bool operator==(const Chunk&) const = default;
};

struct Done {
    TransferId id{};
    bool operator==(const Done&) const = default;
};

struct Cancel {
    TransferId id{};
    std::string reason;
    bool operator==(const Cancel&) const = default;
};

// Sub-tags 1..5 in this order.
using FileMessage = std::variant<Offer, Accept, Chunk, Done, Cancel>;

const TransferId& transfer_id(const FileMessage& m) noexcept;

// 32 lower-case hexadecimal digits, first byte first.
std::string transfer_id_hex(const TransferId& id);
// The id of exactly 32 hexadecimal digits in either case; none for anything else.
std::optional<TransferId> parse_transfer_id(std::string_view text) noexcept;

// Reads a big-endian u64 from the front: the value and the bytes after it.
tl::expected<std::pair<std::uint64_t, ByteView>, wire::FrameError> split_u64(ByteView bytes);

// Appends tag 4, the sub-tag, the id and the body to `out`.
tl::expected<void, wire::FrameError> encode_file_message(const FileMessage& m, Bytes& out);

// A chunk's encoded form up to its data, into `out` (replacing what it held); the
// data bytes follow it unchanged, so a writer can seal the two without joining them.
void encode_chunk_head(const Chunk& c, Bytes& out);

// Bytes of a chunk's encoded form before its data: tag, sub-tag, id and offset.
inline constexpr std::size_t CHUNK_HEAD = 26;
// The reverse of encode_chunk_head: the chunk whose encoded form is `head` followed
// by `data`, taking `data` as its own; none when `head` is not a chunk's. Gives the
// chunk decode_file_message gives for the joined bytes.
std::optional<Chunk> chunk_from_head(std::span<const std::uint8_t, CHUNK_HEAD> head, Bytes&& data);
bool is_chunk_head(std::span<const std::uint8_t, CHUNK_HEAD> head) noexcept;
// Gives a chunk's data buffer back (see take_chunk_buffer); any other message is
// left as it is.
void recycle_chunk_data(FileMessage& m) noexcept;

// Chunk data buffers kept for reuse, so that a steady stream of chunks neither
// allocates nor zero-fills a megabyte per chunk on either side. Process-wide and
// safe from any thread. A taken buffer holds `size` bytes of unspecified content
// (file bytes of an earlier chunk) for the caller to write over. Only a few
// buffers of at most a couple of chunks' size are kept, so what is held stays a few
// MiB; anything else given back is freed.
Bytes take_chunk_buffer(std::size_t size);
void recycle_chunk_buffer(Bytes buffer) noexcept;
// Whether buffers given back are kept (the default); turned off, those kept are
// freed and later ones too, for a process whose transfers have all ended.
void keep_chunk_buffers(bool keep) noexcept;

// `bytes` is the whole sync message, starting with its tag byte 4.
tl::expected<FileMessage, wire::FrameError> decode_file_message(ByteView bytes);

}  // namespace core::filetransfer
