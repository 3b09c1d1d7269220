#include "driver.hpp"

#include <sodium.h>

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <variant>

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
    std::string out(text.size() / 4 * 3 + 3, '\0');
    std::size_t len = 0;
    const char* end = nullptr;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                          &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size())
        return std::nullopt;
    out.resize(len);
    return out;
}

tl::expected<Request, std::string> parse_request(std::string_view line) {
    Json j = Json::parse(line.begin(), line.end(), nullptr, false);
    if (j.is_discarded()) return tl::unexpected(std::string("request is not valid JSON"));
    if (!j.is_object()) return tl::unexpected(std::string("request is not a JSON object"));
    auto id = j.find("id");
    if (id == j.end() || !(id->is_number_integer() || id->is_number_unsigned()))
        return tl::unexpected(std::string("request has no integer \"id\""));
    auto cmd = j.find("cmd");
    if (cmd == j.end() || !cmd->is_string()) return tl::unexpected(std::string("request has no string \"cmd\""));
    Request r{*id, cmd->get<std::string>()};
    if (auto args = j.find("args"); args != j.end() && !args->is_null()) {
        if (!args->is_object()) return tl::unexpected(std::string("request \"args\" is not a JSON object"));
        r.args = *args;
    }
    return r;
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
        auto data = commands::string_arg(call, "data");
        if (!data) return tl::unexpected(data.error());
        auto format = format_of(*mime);
        if (!format)
            return tl::unexpected(commands::invalid_args(
                "mime", r.cmd, "unsupported type '" + *mime + "' (image/png, image/tiff or image/jpeg)"));
        auto bytes = base64_decode(*data);
        if (!bytes) return tl::unexpected(commands::invalid_args("data", r.cmd, "not standard base64"));
        cb->set_image(clipboard::EncodedImage{*format, clipboard::Bytes(bytes->begin(), bytes->end())});
        return Json(nullptr);
    }
    return pasteboard_json(*cb);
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
