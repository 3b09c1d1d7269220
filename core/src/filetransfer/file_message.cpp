/*
 * Encodes and decodes file-transfer sync messages. Each message starts with tag 4, then a sub-tag
 * equal to the variant index plus one, then the 16-byte transfer id, and then a body that depends
 * on the type. A chunk's head can be encoded on its own and joined back to its data by
 * chunk_from_head, so the data never has to be copied next to the head. A process-wide pool
 * guarded by a mutex recycles chunk data buffers between take_chunk_buffer and
 * recycle_chunk_buffer, and keep_chunk_buffers can turn the pool off. Transfer ids convert to and
 * from 32 hex digits.
 */
#include "filetransfer/file_message.hpp"

#include <mutex>
#include <new>

#include "wire/bytes.hpp"
#include "wire/utf8.hpp"

namespace core::filetransfer {
namespace {

using namespace wire;

constexpr std::uint8_t TAG_FILE = 4;
// 18 = 1 tag byte + 1 sub-tag byte + 16 id bytes; CHUNK_HEAD is this plus the 8-byte offset,
// giving 26.
constexpr std::size_t HEADER = 18;  // tag, sub-tag, 16-byte id

tl::unexpected<FrameError> fail(FrameErrorKind k, std::uint64_t v = 0) { return tl::unexpected(FrameError{k, v}); }

// Tag 4, the sub-tag (the alternative's position in FileMessage, counted from 1)
// and the id: what every file message starts with.
void put_head(Bytes& out, std::size_t alternative, const TransferId& id) {
    out.push_back(TAG_FILE);
    // For example, Chunk is at index 2, so its sub-tag is 3.
    out.push_back(static_cast<std::uint8_t>(alternative + 1));
    put_bytes(out, id);
}

}  // namespace

const TransferId& transfer_id(const FileMessage& m) noexcept {
    return std::visit([](const auto& v) -> const TransferId& { return v.id; }, m);
}

std::string transfer_id_hex(const TransferId& id) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string s;
    s.reserve(32);
    for (std::uint8_t b : id) {
        // Writes the high nibble first, so byte 0x3c becomes "3c".
        s.push_back(DIGITS[b >> 4]);
        s.push_back(DIGITS[b & 0xf]);
    }
    return s;
}

std::optional<TransferId> parse_transfer_id(std::string_view text) noexcept {
    TransferId id{};
    // Exactly 32 characters; any other length, empty text included, gives none.
    if (text.size() != 2 * id.size()) return std::nullopt;
    const auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    for (std::size_t i = 0; i < id.size(); ++i) {
        const int high = digit(text[2 * i]);
        const int low = digit(text[2 * i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        // For example, "Af" gives 10 << 4 | 15 = 0xaf.
        id[i] = static_cast<std::uint8_t>(high << 4 | low);
    }
    return id;
}

tl::expected<std::pair<std::uint64_t, ByteView>, FrameError> split_u64(ByteView bytes) {
    if (bytes.size() < 8) return fail(FrameErrorKind::Truncated);
    return std::pair{get_u64(bytes.data()), bytes.subspan(8)};
}

void encode_chunk_head(const Chunk& c, Bytes& out) {
    constexpr std::size_t CHUNK = 2;
    // Ties the hard-coded index to Chunk's position, so reordering FileMessage fails to compile
    // instead of writing the wrong sub-tag.
    static_assert(std::is_same_v<std::variant_alternative_t<CHUNK, FileMessage>, Chunk>);
    out.clear();
    put_head(out, CHUNK, c.id);
    put_u64(out, c.offset);
}

bool is_chunk_head(std::span<const std::uint8_t, CHUNK_HEAD> head) noexcept {
    constexpr std::size_t CHUNK = 2;
    // Only the tag and sub-tag are checked; any id and offset bytes are accepted.
    return head[0] == TAG_FILE && head[1] == CHUNK + 1;
}

std::optional<Chunk> chunk_from_head(std::span<const std::uint8_t, CHUNK_HEAD> head, Bytes&& data) {
    if (!is_chunk_head(head)) return std::nullopt;
    Chunk c;
    std::copy_n(head.data() + 2, c.id.size(), c.id.begin());
    // The offset sits right after the 18-byte header, in bytes 18 to 25.
    c.offset = get_u64(head.data() + HEADER);
    c.data = std::move(data);
    return c;
}

namespace {

// The free buffers; the lock is held only to push or pop one.
struct ChunkBuffers {
    static constexpr std::size_t KEPT = 8;
    // 2u << 20 is 2 MiB, so the pool holds at most 8 × 2 MiB = 16 MiB.
    static constexpr std::size_t KEPT_CAPACITY = 2u << 20;
    std::mutex mutex;
    std::vector<Bytes> free;
    bool keeping = true;
};

ChunkBuffers& chunk_buffers() {
    // Never destroyed: a buffer may come back from a thread still running at exit.
    static auto* buffers = new ChunkBuffers;
    return *buffers;
}

}  // namespace

Bytes take_chunk_buffer(std::size_t size) {
    Bytes b;
    {
        auto& pool = chunk_buffers();
        std::lock_guard lock(pool.mutex);
        if (!pool.free.empty()) {
            // Takes the buffer returned most recently; with an empty pool, b stays empty and
            // resize allocates.
            b = std::move(pool.free.back());
            pool.free.pop_back();
        }
    }
    // Growing the size value-initialises only the bytes past the old size.
    b.resize(size);
    return b;
}

void recycle_chunk_buffer(Bytes buffer) noexcept {
    // Moved-from or never-allocated buffers have nothing to reuse, and buffers over 2 MiB would
    // hold too much, so both are freed when the parameter goes out of scope.
    if (buffer.capacity() == 0 || buffer.capacity() > ChunkBuffers::KEPT_CAPACITY) return;
    // A short last chunk's buffer keeps its capacity; the bytes past its size are
    // filled again (once) when it next holds a whole chunk.
    auto& pool = chunk_buffers();
    std::lock_guard lock(pool.mutex);
    // Returning here frees the buffer as well.
    if (!pool.keeping || pool.free.size() >= ChunkBuffers::KEPT) return;
    try {
        // push_back may need to grow the pool's vector, and that can throw.
        pool.free.push_back(std::move(buffer));
    } catch (const std::bad_alloc&) {
        // Keeping it is only an optimisation.
    }
}

void keep_chunk_buffers(bool keep) noexcept {
    // Declared before the lock, so the old buffers are freed after the mutex is released rather
    // than while it is held.
    std::vector<Bytes> gone;
    auto& pool = chunk_buffers();
    std::lock_guard lock(pool.mutex);
    pool.keeping = keep;
    if (!keep) gone.swap(pool.free);
}

void recycle_chunk_data(FileMessage& m) noexcept {
    if (auto* c = std::get_if<Chunk>(&m)) recycle_chunk_buffer(std::move(c->data));
}

tl::expected<void, FrameError> encode_file_message(const FileMessage& m, Bytes& out) {
    // Appends to out without clearing it, unlike encode_chunk_head.
    put_head(out, m.index(), transfer_id(m));
    return std::visit(
        [&](const auto& v) -> tl::expected<void, FrameError> {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, Offer>) {
                put_u64(out, v.size);
                put_bytes(out, v.sha256);
                put_u32(out, v.chunk_size);
                // The name is the only field whose encoding can fail; its 16-bit length prefix is
                // what decode reads back.
                return put_str16(out, v.name);
            } else if constexpr (std::is_same_v<T, Accept>) {
                put_u64(out, v.offset);
            } else if constexpr (std::is_same_v<T, Chunk>) {
                // Reserves once for the offset and the data, so a large chunk is not copied by
                // repeated growth.
                out.reserve(out.size() + 8 + v.data.size());
                put_u64(out, v.offset);
                put_bytes(out, v.data);
            } else if constexpr (std::is_same_v<T, Cancel>) {
                // The reason goes in without a length: it runs to the end of the message, and
                // decode reads it that way.
                put_bytes(out, v.reason);
            }
            return {};
        },
        m);
}

tl::expected<FileMessage, FrameError> decode_file_message(ByteView b) {
    // A lone tag byte counts as Empty; any other length under 18, including zero, counts as
    // Truncated. The tag byte b[0] itself is not read.
    if (b.size() == 1) return fail(FrameErrorKind::Empty);
    if (b.size() < HEADER) return fail(FrameErrorKind::Truncated);
    const std::uint8_t sub = b[1];
    TransferId id{};
    std::copy_n(b.data() + 2, id.size(), id.begin());
    ByteView body = b.subspan(HEADER);

    switch (sub) {
        case 1: {
            auto size = split_u64(body);
            if (!size) return tl::unexpected(size.error());
            ByteView rest = size->second;
            // 38 = 32 digest bytes + 4 chunk-size bytes + 2 name-length bytes.
            if (rest.size() < 38) return fail(FrameErrorKind::Truncated);
            Offer o;
            o.id = id;
            o.size = size->first;
            std::copy_n(rest.data(), 32, o.sha256.begin());
            o.chunk_size = get_u32(rest.data() + 32);
            const std::size_t q = get_u16(rest.data() + 36);
            rest = rest.subspan(38);
            if (rest.size() < q) return fail(FrameErrorKind::Truncated);
            const std::string_view name = as_text(rest.subspan(0, q));
            if (!is_valid_utf8(name)) return fail(FrameErrorKind::InvalidUtf8);
            o.name = std::string(name);
            return o;
        }
        case 2: {
            auto off = split_u64(body);
            if (!off) return tl::unexpected(off.error());
            return Accept{id, off->first};
        }
        case 3: {
            auto off = split_u64(body);
            if (!off) return tl::unexpected(off.error());
            // The data is copied into a new vector, not one taken from the buffer pool.
            return Chunk{id, off->first, Bytes(off->second.begin(), off->second.end())};
        }
        case 4: return Done{id};
        case 5: {
            const std::string_view reason = as_text(body);
            if (!is_valid_utf8(reason)) return fail(FrameErrorKind::InvalidUtf8);
            return Cancel{id, std::string(reason)};
        }
        // The error carries the sub-tag it found, such as 0 or 6.
        default: return fail(FrameErrorKind::UnknownFileMessageTag, sub);
    }
}

}  // namespace core::filetransfer
