/*
 * Exercises the headless Driver's line protocol: each request line goes through handle_line, and
 * the answer is read back as JSON from a real temporary FILE through Lines, which remembers how
 * far it has read. The fixture wires the Driver to a stub dispatcher that records every call and
 * answers "ran <name>", to a MemoryClipboard and to a quit counter. Pasteboard commands are
 * answered from that clipboard rather than by the stub, so those tests inspect the clipboard
 * directly. The base64 helpers, and LineReader fed through a pipe, are tested on their own.
 */
#include "driver.hpp"

#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace ui::headless {
namespace {

// Collects the lines a Driver writes, through a real FILE.
class Lines {
public:
    // One temporary FILE* is written by Output and read back by take.
    Lines() : file_(std::tmpfile()), out_(file_) {}
    ~Lines() { std::fclose(file_); }
    Output& out() { return out_; }
    // The lines written since the last call.
    std::vector<Json> take() {
        std::vector<Json> lines;
        // Reading resumes where the last take stopped, so only lines written since then are
        // returned.
        std::fseek(file_, read_, SEEK_SET);
        char buf[1 << 16];
        while (std::fgets(buf, sizeof buf, file_)) lines.push_back(Json::parse(buf));
        read_ = std::ftell(file_);
        // Seeking back to the end is the positioning step C requires between reading and writing
        // one stream, and it makes the Driver's next lines append after what was read.
        std::fseek(file_, 0, SEEK_END);
        return lines;
    }

private:
    std::FILE* file_;
    Output out_;
    // Byte offset of the first line that take has not yet returned.
    long read_ = 0;
};

class DriverTest : public ::testing::Test {
protected:
    DriverTest()
        : driver_(lines_.out(),
                  [this](const commands::Call& c, commands::Reply r) {
                      calls_.push_back(c);
                      r(Json("ran " + c.name));
                  },
                  &clipboard_, [this] { ++quits_; }) {}

    // Feeds one line and requires exactly one answer line; when there is none it returns a null
    // Json, so the test fails at its EXPECT instead of indexing past the end.
    Json one(const std::string& line) {
        driver_.handle_line(line);
        auto l = lines_.take();
        EXPECT_EQ(l.size(), 1u) << line;
        return l.empty() ? Json() : l[0];
    }

    Lines lines_;
    clipboard::MemoryClipboard clipboard_;
    std::vector<commands::Call> calls_;
    int quits_ = 0;
    // Declared last, so the output, clipboard, call log and quit counter it is given are built
    // before it and destroyed after it.
    Driver driver_;
};

TEST_F(DriverTest, RequestsReachTheDispatcherAndAnswerWithTheirId) {
    // The answer copies the request's id and puts the dispatcher's value under "ok".
    EXPECT_EQ(one(R"({"id":7,"cmd":"get_peers"})").dump(), R"({"id":7,"ok":"ran get_peers"})");
    EXPECT_EQ(one(R"({"id":8,"cmd":"connect_peer","args":{"deviceId":"b"}})").dump(),
              R"({"id":8,"ok":"ran connect_peer"})");
    ASSERT_EQ(calls_.size(), 2u);
    // A request without "args" reaches the dispatcher with an empty object, not null.
    EXPECT_EQ(calls_[0].args, Json::object());
    EXPECT_EQ(calls_[1].args, (Json{{"deviceId", "b"}}));
}

TEST_F(DriverTest, MalformedLinesAnswerWithANullIdAndTheDriverGoesOn) {
    // In order: not JSON, an array, no id, a string id, a fractional id, no cmd, a non-string cmd,
    // non-object args, and text holding a byte that is not valid UTF-8.
    const char* lines[] = {
        "not json", "[1,2]", R"({"cmd":"get_peers"})", R"({"id":"1","cmd":"get_peers"})",
        R"({"id":1.5,"cmd":"get_peers"})", R"({"id":1})", R"({"id":1,"cmd":5})", R"({"id":1,"cmd":"x","args":[1]})",
        "{\"id\":1,\"cmd\":\"pasteboard_set_text\",\"args\":{\"text\":\"\xff\"}}",
    };
    for (const char* l : lines) {
        SCOPED_TRACE(l);
        Json a = one(l);
        // Even a line with a whole-number id, such as {"id":1}, is answered with a null id once
        // any other part is bad.
        EXPECT_TRUE(a.at("id").is_null());
        EXPECT_TRUE(a.at("err").is_string());
    }
    // No malformed line reached the dispatcher, and the next good line is still answered with its
    // own id.
    EXPECT_TRUE(calls_.empty());
    EXPECT_EQ(one(R"({"id":2,"cmd":"get_peers"})").at("id"), Json(2));
}

TEST(DriverThrowing, ACommandThatThrowsIsAnsweredOnceAndTheDriverGoesOn) {
    std::FILE* f = std::tmpfile();
    {
        Output out(f);
        clipboard::MemoryClipboard cb;
        // This dispatcher throws on every call; the Driver must catch it and answer once, as
        // "<cmd> failed: <what()>".
        Driver d(out, [](const commands::Call&, commands::Reply) { throw std::runtime_error("boom"); }, &cb, [] {});
        d.handle_line(R"({"id":1,"cmd":"get_peers"})");
        d.handle_line(R"({"id":2,"cmd":"pasteboard_get"})");
    }
    std::rewind(f);
    char buf[4096];
    std::vector<std::string> lines;
    while (std::fgets(buf, sizeof buf, f)) lines.emplace_back(buf);
    std::fclose(f);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "{\"id\":1,\"err\":\"get_peers failed: boom\"}\n");
    // The second line is still answered, with its own id.
    EXPECT_EQ(Json::parse(lines[1])["id"], Json(2));
}

TEST_F(DriverTest, BlankLinesAreSkipped) {
    driver_.handle_line("");
    // Whitespace, including a trailing carriage return, counts as blank and gets no answer line at
    // all.
    driver_.handle_line("  \r");
    EXPECT_TRUE(lines_.take().empty());
}

TEST_F(DriverTest, QuitAnswersNullBeforeShuttingDown) {
    // quit answers null and runs the quit callback exactly once.
    EXPECT_EQ(one(R"({"id":3,"cmd":"quit","args":{}})").dump(), R"({"id":3,"ok":null})");
    EXPECT_EQ(quits_, 1);
}

TEST_F(DriverTest, PasteboardTextRoundTripsWithItsChangeCount) {
    Json before = one(R"({"id":1,"cmd":"pasteboard_get"})");
    // Setting text answers null, and the non-ASCII text must come back byte for byte.
    EXPECT_EQ(one(R"({"id":2,"cmd":"pasteboard_set_text","args":{"text":"héllo"}})").dump(), R"({"id":2,"ok":null})");
    Json after = one(R"({"id":3,"cmd":"pasteboard_get","args":{}})");
    EXPECT_EQ(after["ok"]["text"], Json("héllo"));
    EXPECT_TRUE(after["ok"]["image"].is_null());
    // The change count strictly grows when the clipboard is written.
    EXPECT_GT(after["ok"]["change_count"].get<std::uint64_t>(), before["ok"]["change_count"].get<std::uint64_t>());
}

TEST_F(DriverTest, PasteboardImagesComeBackInTheirOwnTypeOrAsWireRgba) {
    EXPECT_EQ(one(R"({"id":1,"cmd":"pasteboard_set_image","args":{"mime":"image/png","data":"iVBORw=="}})").dump(),
              R"({"id":1,"ok":null})");
    Json png = one(R"({"id":2,"cmd":"pasteboard_get"})")["ok"]["image"];
    // An encoded image comes back with its mime type and the very base64 text it was set with.
    EXPECT_EQ(png.dump(), R"({"mime":"image/png","data":"iVBORw=="})");

    const std::uint8_t pixels[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    // Raw pixels written straight to the clipboard: 2 by 1 at four bytes each, eight bytes.
    ASSERT_TRUE(clipboard_.write_image(2, 1, pixels));
    Json rgba = one(R"({"id":3,"cmd":"pasteboard_get"})")["ok"]["image"];
    EXPECT_EQ(rgba["mime"], Json("image/x-tallowmere-rgba"));
    auto bytes = base64_decode(rgba["data"].get<std::string>());
    ASSERT_TRUE(bytes);
    // The wire form is the width and the height as four-byte big-endian numbers, here 2 and 1,
    // then the eight pixel bytes unchanged; \10 is octal for 8, so 16 bytes in all.
    EXPECT_EQ(*bytes, std::string("\0\0\0\2\0\0\0\1\1\2\3\4\5\6\7\10", 16));
}

TEST_F(DriverTest, BadPasteboardArgumentsAreRefusedWithoutTouchingIt) {
    const auto count = clipboard_.change_count();
    struct Case {
        const char* line;
        const char* text;
    };
    // Each refusal names the argument, the command and the reason in one fixed format.
    const Case cases[] = {
        {R"({"id":1,"cmd":"pasteboard_set_text"})",
         "invalid args `text` for command `pasteboard_set_text`: command pasteboard_set_text missing required key text"},
        {R"({"id":1,"cmd":"pasteboard_set_image","args":{"mime":"image/gif","data":""}})",
         "invalid args `mime` for command `pasteboard_set_image`: unsupported type 'image/gif' (image/png, image/tiff "
         "or image/jpeg)"},
        {R"({"id":1,"cmd":"pasteboard_set_image","args":{"mime":"image/png","data":"!!"}})",
         "invalid args `data` for command `pasteboard_set_image`: not standard base64"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        Json a = one(c.line);
        EXPECT_EQ(a["err"], Json(c.text));
    }
    // None of the refused requests changed the clipboard's change count.
    EXPECT_EQ(clipboard_.change_count(), count);
}

TEST(Base64, RoundTripsEveryLengthAndRefusesTrailingJunk) {
    std::string s;
    // Lengths 0 to 9 cover every remainder modulo 3, and so every padding form, using high bytes
    // from 0xf0 up.
    for (int n = 0; n < 10; ++n) {
        SCOPED_TRACE(n);
        EXPECT_EQ(base64_decode(base64_encode(s)), s);
        s.push_back(static_cast<char>(0xf0 + n));
    }
    EXPECT_EQ(base64_encode("foob"), "Zm9vYg==");
    // Characters after complete padding, or a character outside the alphabet, make decode return
    // nothing.
    EXPECT_FALSE(base64_decode("Zm9vYg==x"));
    EXPECT_FALSE(base64_decode("Zm9v*g=="));
}

// A picture's request line of some megabytes takes the path that leaves its base64
// out of the JSON parse; each line here must be answered exactly as a parse of the
// whole line answers it.
TEST_F(DriverTest, LongPictureLinesAreAnsweredAsAWholeParseWouldAnswerThem) {
    std::string picture(1'500'000, '\0');
    // The bytes follow i·13 + i/7, so the picture is not one short repeated pattern.
    for (std::size_t i = 0; i < picture.size(); ++i) picture[i] = static_cast<char>(i * 13 + i / 7);
    // 1'500'000 bytes is 3·500'000, so b64 is 2'000'000 characters with no padding; appending "A="
    // in the bad-padding case leaves 2'000'002, not a multiple of 4.
    const std::string b64 = base64_encode(picture);
    const std::string head = R"({"id":4,"cmd":"pasteboard_set_image","args":{"mime":"image/png","data":")";
    std::string escaped = b64;  // "\/" is another spelling of "/" in JSON
    // Only the first '/' is escaped; b64 must hold a '/', since find returning npos would make
    // replace throw.
    escaped.replace(escaped.find('/'), 1, "\\/");
    struct Case {
        const char* name;
        std::string line;
        std::string err;  // empty: stored, answered null
    };
    // Every case goes through the long-line path: an accepted line must store exactly what a full
    // parse would store, and a refused one must carry the full parse's error.
    const Case cases[] = {
        {"plain", head + b64 + R"("}})", ""},
        {"data before mime", R"({"args":{"data":")" + b64 + R"(","mime":"image/png"},"cmd":"pasteboard_set_image","id":4})", ""},
        {"escaped", head + escaped + R"("}})", ""},
        {"placeholder's value spelled out elsewhere",
         R"({"id":4,"cmd":"pasteboard_set_image","args":{"x":"\u0001bulk","mime":"image/png","data":")" + b64 + R"("}})", ""},
        {"data given twice", head + b64 + R"(","data":"QQ=="}})", ""},
        {"broken after the data", head + b64 + R"("})", "request is not valid JSON"},
        {"bad padding", head + b64 + R"(A="}})",
         "invalid args `data` for command `pasteboard_set_image`: not standard base64"},
        {"no mime", R"({"id":4,"cmd":"pasteboard_set_image","args":{"data":")" + b64 + R"("}})",
         "invalid args `mime` for command `pasteboard_set_image`: command pasteboard_set_image missing required key mime"},
        {"other type", R"({"id":4,"cmd":"pasteboard_set_image","args":{"mime":"image/gif","data":")" + b64 + R"("}})",
         "invalid args `mime` for command `pasteboard_set_image`: unsupported type 'image/gif' (image/png, image/tiff "
         "or image/jpeg)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Resetting the text before each case lets a refused case show the clipboard was left
        // alone.
        clipboard_.set_text("before");
        Json a = one(c.line);
        // Only the line that is not valid JSON loses its id; argument errors keep id 4.
        EXPECT_EQ(a["id"], c.err == "request is not valid JSON" ? Json(nullptr) : Json(4));
        if (!c.err.empty()) {
            EXPECT_EQ(a["err"], Json(c.err));
            EXPECT_EQ(clipboard_.content(), (clipboard::MemoryClipboard::Content{std::string("before")}));
            continue;
        }
        EXPECT_EQ(a.dump(), R"({"id":4,"ok":null})");
        const auto content = clipboard_.content();
        const auto* image = std::get_if<clipboard::EncodedImage>(&content);
        ASSERT_NE(image, nullptr);
        // When data is given twice the later value is stored, which is why that case expects "A"
        // and not the picture.
        const std::string want = std::string(c.name) == "data given twice" ? "A" : picture;
        // EXPECT_TRUE instead of EXPECT_EQ keeps a failure from printing megabytes of bytes.
        EXPECT_TRUE(image->data == clipboard::Bytes(want.begin(), want.end()));
    }
    // Another command's long string reaches the dispatcher unchanged.
    calls_.clear();
    // send_text is not a pasteboard command, so its long text must reach the stub dispatcher
    // intact.
    one(R"({"id":5,"cmd":"send_text","args":{"text":")" + b64 + R"("}})");
    ASSERT_EQ(calls_.size(), 1u);
    EXPECT_EQ(calls_[0].args["text"], Json(b64));
}

TEST(Base64, LongTextsDecodeAndAnyBadCharacterIsRefused) {
    std::string bytes(100'000, '\0');
    // 100'000 bytes is 3·33'333 + 1, so the text is 133'336 characters ending in "==".
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 31 + 3);
    const std::string text = base64_encode(bytes);
    EXPECT_EQ(base64_decode(text), bytes);
    for (const std::size_t at : {std::size_t{0}, std::size_t{5}, text.size() / 2, text.size() - 5, text.size() - 1}) {
        // Each bad character is tried alone at each position, so a '=' inside the text is refused
        // too.
        for (const char bad : {'*', '=', '\n', '\0', '\x80'}) {
            SCOPED_TRACE(at);
            std::string t = text;
            // Skips the one substitution that changes nothing, such as '=' at the last position,
            // which already holds '='.
            if (t[at] == bad) continue;
            t[at] = bad;
            EXPECT_FALSE(base64_decode(t));
        }
    }
}

TEST(LineReader, SplitsLinesOfAnyLengthAndKeepsALastLineWithoutLineFeed) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // One line of three million bytes is far more than a pipe holds, so LineReader must join many
    // reads, and the writer needs its own thread to avoid blocking before anyone reads.
    const std::string big(3'000'000, 'x');
    const std::string input = "one\n\n" + big + "\nlast";
    // The writer fills the pipe while the reader drains it.
    std::thread writer([&] {
        std::size_t done = 0;
        // Writes may be partial, so the loop resumes at done; closing the write end afterwards
        // gives the reader its end of input.
        while (done < input.size()) {
            const auto n = ::write(fds[1], input.data() + done, input.size() - done);
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        ::close(fds[1]);
    });
    LineReader lines(fds[0]);
    std::vector<std::string> got;
    while (auto line = lines.next()) got.emplace_back(*line);
    writer.join();
    ::close(fds[0]);
    // "one", the empty line, the big line, and "last", which has no line feed but is still
    // returned.
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0], "one");
    EXPECT_EQ(got[1], "");
    // EXPECT_TRUE keeps a failure from printing three megabytes.
    EXPECT_TRUE(got[2] == big);
    EXPECT_EQ(got[3], "last");
}

}  // namespace
}  // namespace ui::headless
