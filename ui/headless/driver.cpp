#include "driver.hpp"

#include <sodium.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <variant>
#include "wire/large_buffer.hpp"

namespace ui::headless {

std::string dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

void Output::line(const std::string& line) {
    std::lock_guard lock(mutex_);
    std::fwrite(line.data(), 1, line.size(), out_);
    std::fputc('\n', out_);
    std::fflush(out_);
}

void Output::event(const std::string& event_json) { line("{\"event\":" + event_json + "}"); }

void Output::answer(const Json& id, const commands::Answer& answer) {
    Json j = Json::object();
    j["id"] = id;
    if (answer) j["ok"] = *answer;
    else j["err"] = answer.error();
    line(dump(j));
}

std::string base64_encode(std::string_view bytes) {
    std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);  // the terminating NUL
    return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
    auto bytes = base64_decode_bytes(text);
    if (!bytes) return std::nullopt;
    return std::string(bytes->begin(), bytes->end());
}

namespace {

// A request line at least this long may carry a picture; shorter lines are parsed whole.
constexpr std::size_t BULK_LINE = 1u << 20;
// Only a string at least this long is taken out of the line before parsing.
constexpr std::size_t BULK_STRING = 64u << 10;
// Stands in for the string taken out; its value is looked for in the parsed request.
constexpr std::string_view BULK_MARK = "\"\\u0001bulk\"";
constexpr std::string_view BULK_MARK_VALUE = "\x01" "bulk";

bool is_base64_char(unsigned char c) noexcept {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
           c == '=';
}

// The first string literal of `line` of at least BULK_STRING characters, all of the
// base64 alphabet (so its JSON value is its text), as [begin, end) of its content.
// Strings before it are skipped by their quotes and escapes.
std::optional<std::pair<std::size_t, std::size_t>> find_bulk_string(std::string_view line) {
    std::size_t at = 0;
    for (;;) {
        const std::size_t open = line.find('"', at);
        if (open == std::string_view::npos) return std::nullopt;
        // Both searches are single-character ones, which run at memory speed.
        std::size_t end = open + 1;
        bool plain = true;
        for (;;) {
            if (end > line.size()) return std::nullopt;
            const std::size_t quote = line.find('"', end);
            if (quote == std::string_view::npos) return std::nullopt;
            const std::size_t slash = line.substr(end, quote - end).find('\\');
            if (slash == std::string_view::npos) {
                end = quote;
                break;
            }
            plain = false;
            end += slash + 2;  // past the escaped character
        }
        const std::size_t begin = open + 1;
        if (plain && end - begin >= BULK_STRING &&
            std::all_of(line.begin() + begin, line.begin() + end, [](char c) { return is_base64_char(c); }))
            return std::pair{begin, end};
        at = end + 1;
    }
}

// How many keys and string values in `j` equal `s`.
std::size_t count_strings(const Json& j, std::string_view s) {
    if (j.is_string()) return j.get_ref<const std::string&>() == s;
    std::size_t n = 0;
    if (j.is_object()) {
        for (const auto& [k, v] : j.items()) n += (k == s) + count_strings(v, s);
    } else if (j.is_array()) {
        for (const auto& v : j) n += count_strings(v, s);
    }
    return n;
}

}  // namespace

namespace {

// The value of each base64 character; 0xff for every other byte, '=' included.
constexpr std::array<std::uint8_t, 256> BASE64_VALUES = [] {
    std::array<std::uint8_t, 256> t{};
    t.fill(0xff);
    constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::size_t i = 0; i < alphabet.size(); ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
    return t;
}();

}  // namespace

std::optional<clipboard::Bytes> base64_decode_bytes(std::string_view text) {
    clipboard::Bytes out;
    core::wire::reserve_large(out, text.size() / 4 * 3 + 3);
    out.resize(text.size() / 4 * 3 + 3);
    // Every group of four characters before the last stands for three bytes with no
    // padding to check, and is decoded by table; the last group (with its padding
    // and unused bits) and any rest go to the library, which decides validity. The
    // library's state is empty between groups, so the result is what it gives for
    // the whole text.
    const std::size_t head = text.size() > 4 ? (text.size() - 1) / 4 * 4 : 0;
    std::size_t len = 0;
    for (std::size_t i = 0; i < head; i += 4, len += 3) {
        const std::uint32_t a = BASE64_VALUES[static_cast<unsigned char>(text[i])];
        const std::uint32_t b = BASE64_VALUES[static_cast<unsigned char>(text[i + 1])];
        const std::uint32_t c = BASE64_VALUES[static_cast<unsigned char>(text[i + 2])];
        const std::uint32_t d = BASE64_VALUES[static_cast<unsigned char>(text[i + 3])];
        if (((a | b | c | d) & 0xc0) != 0) return std::nullopt;
        const std::uint32_t v = a << 18 | b << 12 | c << 6 | d;
        out[len] = static_cast<std::uint8_t>(v >> 16);
        out[len + 1] = static_cast<std::uint8_t>(v >> 8);
        out[len + 2] = static_cast<std::uint8_t>(v);
    }
    const std::string_view tail = text.substr(head);
    std::size_t tail_len = 0;
    const char* end = nullptr;
    if (sodium_base642bin(out.data() + len, out.size() - len, tail.data(), tail.size(), nullptr, &tail_len, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != tail.data() + tail.size())
        return std::nullopt;
    out.resize(len + tail_len);
    return out;
}

namespace {

tl::expected<Request, std::string> parse_whole(std::string_view line) {
    Json j = Json::parse(line.begin(), line.end(), nullptr, false);
    if (j.is_discarded()) return tl::unexpected(std::string("request is not valid JSON"));
    if (!j.is_object()) return tl::unexpected(std::string("request is not a JSON object"));
    auto id = j.find("id");
    if (id == j.end() || !(id->is_number_integer() || id->is_number_unsigned()))
        return tl::unexpected(std::string("request has no integer \"id\""));
    auto cmd = j.find("cmd");
    if (cmd == j.end() || !cmd->is_string()) return tl::unexpected(std::string("request has no string \"cmd\""));
    Request r{*id, cmd->get<std::string>(), Json::object(), std::nullopt};
    if (auto args = j.find("args"); args != j.end() && !args->is_null()) {
        if (!args->is_object()) return tl::unexpected(std::string("request \"args\" is not a JSON object"));
        r.args = std::move(*args);
    }
    return r;
}

// The request with its long base64 string left out of the parse, or none when the
// line is not such a request (then it is parsed whole).
std::optional<Request> parse_with_bulk(std::string_view line) {
    const auto bulk = find_bulk_string(line);
    if (!bulk) return std::nullopt;
    const auto [begin, end] = *bulk;
    std::string rest;
    rest.reserve(line.size() - (end - begin) + BULK_MARK.size());
    rest.append(line.substr(0, begin - 1)).append(BULK_MARK).append(line.substr(end + 1));
    // One string token stands for another, so the shortened line parses exactly when
    // the whole one does, to the same request but for that string's value.
    auto r = parse_whole(rest);
    if (!r || r->cmd != "pasteboard_set_image") return std::nullopt;
    const auto data = r->args.find("data");
    if (data == r->args.end() || !data->is_string() || data->get_ref<const std::string&>() != BULK_MARK_VALUE)
        return std::nullopt;
    // The placeholder's value could also have been written elsewhere in the line.
    if (count_strings(r->id, BULK_MARK_VALUE) + count_strings(r->cmd, BULK_MARK_VALUE) +
            count_strings(r->args, BULK_MARK_VALUE) !=
        1)
        return std::nullopt;
    r->bulk_data = line.substr(begin, end - begin);
    return std::move(*r);
}

}  // namespace

tl::expected<Request, std::string> parse_request(std::string_view line) {
    if (line.size() >= BULK_LINE) {
        if (auto r = parse_with_bulk(line)) return std::move(*r);
    }
    return parse_whole(line);
}

bool is_pasteboard_request(std::string_view cmd) {
    return cmd == "pasteboard_set_text" || cmd == "pasteboard_set_image" || cmd == "pasteboard_get";
}

namespace {

const char* mime_of(clipboard::ImageFormat f) {
    switch (f) {
        case clipboard::ImageFormat::Tiff:
            return "image/tiff";
        case clipboard::ImageFormat::Png:
            return "image/png";
        case clipboard::ImageFormat::Jpeg:
            return "image/jpeg";
    }
    return "application/octet-stream";
}

std::optional<clipboard::ImageFormat> format_of(const std::string& mime) {
    if (mime == "image/png") return clipboard::ImageFormat::Png;
    if (mime == "image/tiff") return clipboard::ImageFormat::Tiff;
    if (mime == "image/jpeg") return clipboard::ImageFormat::Jpeg;
    return std::nullopt;
}

Json image_json(const char* mime, std::string_view bytes) {
    Json j = Json::object();
    j["mime"] = mime;
    j["data"] = base64_encode(bytes);
    return j;
}

// The RGBA form as it travels: width and height as 32-bit big-endian, then the pixels.
std::string rgba_wire_bytes(const clipboard::RgbaImage& image) {
    std::string out;
    out.reserve(8 + image.pixels.size());
    for (std::uint32_t v : {image.width, image.height})
        for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xff));
    out.append(reinterpret_cast<const char*>(image.pixels.data()), image.pixels.size());
    return out;
}

Json pasteboard_json(clipboard::MemoryClipboard& cb) {
    Json j = Json::object();
    auto count = cb.change_count();
    j["change_count"] = count ? Json(*count) : Json(nullptr);
    j["text"] = nullptr;
    j["image"] = nullptr;
    std::visit(
        [&](const auto& c) {
            using T = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<T, std::string>) {
                j["text"] = c;
            } else if constexpr (std::is_same_v<T, clipboard::EncodedImage>) {
                j["image"] = image_json(mime_of(c.format),
                                        std::string_view(reinterpret_cast<const char*>(c.data.data()), c.data.size()));
            } else if constexpr (std::is_same_v<T, clipboard::MemoryClipboard::Rgba>) {
                j["image"] = image_json("image/x-tallowmere-rgba", rgba_wire_bytes(c.image));
            }
        },
        cb.content());
    return j;
}

}  // namespace

commands::Answer pasteboard_request(clipboard::MemoryClipboard* cb, const Request& r) {
    if (!cb) return tl::unexpected(r.cmd + " drives only the in-memory pasteboard (--pasteboard=memory)");
    const commands::Call call{r.cmd, r.args};
    if (r.cmd == "pasteboard_set_text") {
        auto text = commands::string_arg(call, "text");
        if (!text) return tl::unexpected(text.error());
        cb->set_text(std::move(*text));
        return Json(nullptr);
    }
    if (r.cmd == "pasteboard_set_image") {
        auto mime = commands::string_arg(call, "mime");
        if (!mime) return tl::unexpected(mime.error());
        std::string data_arg;
        if (!r.bulk_data) {
            auto data = commands::string_arg(call, "data");
            if (!data) return tl::unexpected(data.error());
            data_arg = std::move(*data);
        }
        auto format = format_of(*mime);
        if (!format)
            return tl::unexpected(commands::invalid_args(
                "mime", r.cmd, "unsupported type '" + *mime + "' (image/png, image/tiff or image/jpeg)"));
        auto bytes = base64_decode_bytes(r.bulk_data ? *r.bulk_data : std::string_view(data_arg));
        if (!bytes) return tl::unexpected(commands::invalid_args("data", r.cmd, "not standard base64"));
        cb->set_image(clipboard::EncodedImage{*format, std::move(*bytes)});
        return Json(nullptr);
    }
    return pasteboard_json(*cb);
}

std::optional<std::string_view> LineReader::next() {
    constexpr std::size_t BLOCK = 64u << 10;
    for (;;) {
        const std::size_t unscanned = end_ - start_ - scanned_;
        const void* nl = unscanned ? std::memchr(buffer_.data() + start_ + scanned_, '\n', unscanned) : nullptr;
        if (nl) {
            const auto at = static_cast<std::size_t>(static_cast<const std::uint8_t*>(nl) - buffer_.data());
            const std::string_view line(reinterpret_cast<const char*>(buffer_.data()) + start_, at - start_);
            start_ = at + 1;
            scanned_ = 0;
            return line;
        }
        scanned_ = end_ - start_;
        if (done_) {
            if (start_ == end_) return std::nullopt;
            const std::string_view line(reinterpret_cast<const char*>(buffer_.data()) + start_, end_ - start_);
            start_ = end_;
            scanned_ = 0;
            return line;
        }
        // The current line moves to the front; the buffer doubles when it is full.
        if (start_ > 0) {
            std::memmove(buffer_.data(), buffer_.data() + start_, end_ - start_);
            end_ -= start_;
            start_ = 0;
        }
        if (buffer_.size() - end_ < BLOCK) {
            clipboard::Bytes grown;
            core::wire::reserve_large(grown, std::max(buffer_.size() * 2, BLOCK));
            grown.resize(grown.capacity());
            if (end_ > 0) std::memcpy(grown.data(), buffer_.data(), end_);
            buffer_ = std::move(grown);
        }
        const ssize_t n = ::read(fd_, buffer_.data() + end_, buffer_.size() - end_);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) done_ = true;
        else end_ += static_cast<std::size_t>(n);
    }
}

void Driver::handle_line(std::string_view line) {
    if (line.find_first_not_of(" \t\r") == std::string_view::npos) return;
    auto request = parse_request(line);
    if (!request) {
        out_.answer(Json(nullptr), tl::unexpected(request.error()));
        return;
    }
    const Json id = request->id;
    if (request->cmd == "quit") {
        out_.answer(id, Json(nullptr));
        quit_();
        return;
    }
    if (is_pasteboard_request(request->cmd)) {
        out_.answer(id, pasteboard_request(clipboard_, *request));
        return;
    }
    // A command that throws still gets its one answer, and the node keeps running.
    auto answered = std::make_shared<std::atomic<bool>>(false);
    try {
        invoke_(commands::Call{request->cmd, std::move(request->args)}, [this, id, answered](commands::Answer a) {
            if (!answered->exchange(true)) out_.answer(id, a);
        });
    } catch (const std::exception& e) {
        if (!answered->exchange(true)) out_.answer(id, tl::unexpected(request->cmd + " failed: " + e.what()));
    }
}

}  // namespace ui::headless
