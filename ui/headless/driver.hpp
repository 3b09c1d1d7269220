// The headless node's driver protocol: one JSON request per line on standard input,
// one JSON line per answer or event on standard output.
//
// Threads: `Driver::handle_line` runs on the stdin reader thread; answers of the
// asynchronous commands and the event lines come from other threads, so every
// line goes through `Output`, which writes whole lines under one lock.
#pragma once

#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "clipboard/memory_clipboard.hpp"
#include "commands/arguments.hpp"

namespace ui::headless {

namespace clipboard = desktop::clipboard;

using commands::Json;

class Output {
public:
    explicit Output(std::FILE* out) : out_(out) {}
    // Writes `line` and a line feed, then flushes, as one unit.
    void line(const std::string& line);
    // `{"event":<event_json>}`: the event's own JSON text, embedded unchanged.
    void event(const std::string& event_json);
    void answer(const Json& id, const commands::Answer& answer);

private:
    std::mutex mutex_;
    std::FILE* out_;
};

// JSON text of `j` with bad UTF-8 replaced, so dumping never throws.
std::string dump(const Json& j);

std::string base64_encode(std::string_view bytes);
std::optional<std::string> base64_decode(std::string_view text);
// The same into bytes, for a picture.
std::optional<clipboard::Bytes> base64_decode_bytes(std::string_view text);

struct Request {
    Json id;  // an integer
    std::string cmd;
    Json args = Json::object();
    // The text of a picture's base64 `data` argument, left in the request line (which
    // it points into) instead of being lexed into `args`, where a placeholder stands.
    std::optional<std::string_view> bulk_data;
};

// A request line, or the text of what is wrong with it. The `data` string of a
// pasteboard_set_image line of some megabytes is not lexed as JSON but taken from
// the line as it is (into `bulk_data`) when it is plain base64, which the lexer
// would give unchanged; the answer, and every error text, are the same either way.
tl::expected<Request, std::string> parse_request(std::string_view line);

// The pasteboard requests, answered from `clipboard` (null: the node runs on the
// X11 clipboard, which these requests do not drive).
commands::Answer pasteboard_request(clipboard::MemoryClipboard* clipboard, const Request& request);
bool is_pasteboard_request(std::string_view cmd);

// Request lines from a file descriptor, read in large blocks. The buffer grows by
// doubling into huge-page-backed memory, so a line of megabytes (a picture) costs
// few system calls and page faults; it keeps its size for the next such line.
// Used by one thread.
class LineReader {
public:
    explicit LineReader(int fd) : fd_(fd) {}
    // The next line without its line feed, valid until the next call; the last line
    // may lack the line feed. None at the end of input or on a read error.
    std::optional<std::string_view> next();

private:
    int fd_;
    clipboard::Bytes buffer_;
    std::size_t start_ = 0;    // first byte of the current line
    std::size_t scanned_ = 0;  // bytes from start_ on known to hold no line feed
    std::size_t end_ = 0;      // end of the bytes read
    bool done_ = false;
};

class Driver {
public:
    using Invoke = std::function<void(const commands::Call&, commands::Reply)>;

    // `quit` is called once the quit request has been answered.
    Driver(Output& out, Invoke invoke, clipboard::MemoryClipboard* clipboard, std::function<void()> quit)
        : out_(out), invoke_(std::move(invoke)), clipboard_(clipboard), quit_(std::move(quit)) {}

    void handle_line(std::string_view line);

private:
    Output& out_;
    Invoke invoke_;
    clipboard::MemoryClipboard* clipboard_;
    std::function<void()> quit_;
};

}  // namespace ui::headless
