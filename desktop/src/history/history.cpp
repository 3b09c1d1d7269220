#include "history/history.hpp"

#include <zlib.h>

#include <algorithm>
#include <limits>

#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "wire/large_buffer.hpp"

namespace desktop::history {

using core::message::ImageContent;

bool is_blank(std::string_view text) noexcept { return base::trim(text).empty(); }

std::string first_chars(std::string_view text, std::size_t n) { return std::string(base::utf8_prefix(text, n)); }

void push_history(ClipHistory& history, const ClipContent& content, const Digest& digest) {
    if (const auto* t = std::get_if<core::message::TextContent>(&content); t && is_blank(t->text)) return;
    // Equal digests stand for equal content: comparing a screenshot's bytes with each
    // older one would read 16 MB per item, and packed items have no bytes to compare.
    std::erase_if(history.items, [&](const HistoryItem& item) { return item.digest == digest; });
    history.items.push_front(HistoryItem{content, history.next_id++, digest, std::nullopt});
    while (history.items.size() > HISTORY_LIMIT) history.items.pop_back();
}

void push_history(ClipHistory& history, const ClipContent& content) {
    push_history(history, content, core::message::content_digest(content));
}

std::optional<HistoryItem> find_item(const ClipHistory& history, std::uint64_t id) {
    for (const auto& item : history.items) {
        if (item.id == id) return item;
    }
    return std::nullopt;
}

std::optional<ClipContent> unpack(const HistoryItem& item) {
    if (!item.packed) return item.content;
    const auto* image = std::get_if<ImageContent>(&item.content);
    if (!image) return std::nullopt;
    auto data = unpack_bytes(*item.packed);
    if (!data) return std::nullopt;
    return ClipContent{ImageContent{image->mime, std::move(*data)}};
}

std::optional<ClipContent> history_item(const ClipHistory& history, std::uint64_t id) {
    const auto item = find_item(history, id);
    if (!item) return std::nullopt;
    return unpack(*item);
}

namespace {

// Deflate's fastest level: a screenshot's flat areas shrink about as well as at the
// default level, in a fraction of the time.
constexpr int PACK_LEVEL = Z_BEST_SPEED;
// Deflate expands data by at most about this factor; a packed item that claims more
// is damaged and is refused before its buffer is allocated.
constexpr std::uint64_t MAX_INFLATE_RATIO = 1032;

struct Deflater {
    z_stream z{};
    bool ok = false;
    Deflater() { ok = deflateInit(&z, PACK_LEVEL) == Z_OK; }
    ~Deflater() {
        if (ok) deflateEnd(&z);
    }
};

struct Inflater {
    z_stream z{};
    bool ok = false;
    Inflater() { ok = inflateInit(&z) == Z_OK; }
    ~Inflater() {
        if (ok) inflateEnd(&z);
    }
};

}  // namespace

PackedImage pack_bytes(core::message::ByteView data) {
    Deflater d;
    if (!d.ok) return {};
    core::message::Bytes out;
    std::uint8_t chunk[64 * 1024];
    // zlib's lengths are 32-bit; the input goes in in pieces that fit.
    constexpr std::size_t PIECE = std::size_t{1} << 30;
    std::size_t at = 0;
    int rc = Z_OK;
    do {
        if (d.z.avail_in == 0 && at < data.size()) {
            const std::size_t n = std::min(PIECE, data.size() - at);
            d.z.next_in = const_cast<Bytef*>(data.data() + at);
            d.z.avail_in = static_cast<uInt>(n);
            at += n;
        }
        d.z.next_out = chunk;
        d.z.avail_out = sizeof chunk;
        rc = deflate(&d.z, at == data.size() ? Z_FINISH : Z_NO_FLUSH);
        if (rc == Z_STREAM_ERROR) return {};
        out.insert(out.end(), chunk, chunk + (sizeof chunk - d.z.avail_out));
    } while (rc != Z_STREAM_END);
    out.shrink_to_fit();
    return PackedImage{std::move(out), data.size()};
}

std::optional<core::message::Bytes> unpack_bytes(const PackedImage& packed) {
    constexpr std::uint64_t MAX_LENGTH = std::numeric_limits<uInt>::max();
    if (packed.deflated.empty() || packed.size == 0 || packed.size > MAX_LENGTH ||
        packed.deflated.size() > MAX_LENGTH || packed.size > packed.deflated.size() * MAX_INFLATE_RATIO + 64)
        return std::nullopt;
    Inflater f;
    if (!f.ok) return std::nullopt;
    core::message::Bytes out;
    core::wire::reserve_large(out, static_cast<std::size_t>(packed.size));
    out.resize(static_cast<std::size_t>(packed.size));
    f.z.next_in = const_cast<Bytef*>(packed.deflated.data());
    f.z.avail_in = static_cast<uInt>(packed.deflated.size());
    f.z.next_out = out.data();
    f.z.avail_out = static_cast<uInt>(out.size());
    // Data longer than recorded runs out of room, shorter data ends early, and
    // damaged data fails its check: each is refused.
    if (inflate(&f.z, Z_FINISH) != Z_STREAM_END || f.z.total_out != packed.size || f.z.avail_in != 0)
        return std::nullopt;
    return out;
}

void pack_older_images(SharedHistory& history) {
    struct Job {
        std::uint64_t id;
        core::message::SharedBytes data;
    };
    std::vector<Job> jobs;
    {
        auto h = history.lock();
        for (std::size_t i = 1; i < h->items.size(); ++i) {
            const auto& item = h->items[i];
            const auto* image = std::get_if<ImageContent>(&item.content);
            if (image && !item.packed && image->data.size() >= PACK_FROM) jobs.push_back({item.id, image->data});
        }
    }
    for (auto& job : jobs) {
        auto packed = pack_bytes(job.data);
        if (packed.deflated.empty()) continue;
        {
            auto h = history.lock();
            for (auto& item : h->items) {
                if (item.id != job.id || item.packed) continue;
                std::get<ImageContent>(item.content).data = {};
                item.packed = std::move(packed);
                break;
            }
        }
        // The last holder of a screenshot's pixels frees them here, outside the lock.
        job.data = {};
    }
}

HistoryItemDto to_dto(const HistoryItem& item) {
    HistoryItemDto dto;
    dto.id = item.id;
    dto.kind = core::message::kind_name(item.content);
    if (const auto* t = std::get_if<core::message::TextContent>(&item.content)) {
        dto.preview = first_chars(t->text, PREVIEW_CHARS);
    } else {
        dto.bytes = item.packed ? item.packed->size : std::get<ImageContent>(item.content).data.size();
    }
    return dto;
}

void to_json(nlohmann::ordered_json& j, const HistoryItemDto& dto) {
    j = nlohmann::ordered_json::object();
    j["id"] = dto.id;
    j["kind"] = dto.kind;
    j["preview"] = dto.preview;
    j["bytes"] = dto.bytes;
}

std::vector<HistoryItemDto> clip_history(SharedHistory& history) {
    std::deque<HistoryItem> copy;
    {
        auto h = history.lock();
        copy = h->items;
    }
    std::vector<HistoryItemDto> rows;
    rows.reserve(copy.size());
    for (const auto& item : copy) rows.push_back(to_dto(item));
    return rows;
}

void clip_history_clear(SharedHistory& history) { history.lock()->items.clear(); }

}  // namespace desktop::history
