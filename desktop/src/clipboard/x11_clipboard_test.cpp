// The X11 clipboard against a real X server, with xclip as the other program.
// Run through tests/run-under-xvfb.sh, which provides DISPLAY.
#include "clipboard/x11_clipboard.hpp"

#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <thread>

#include "clipboard/clipboard_thread.hpp"
#include "clipboard/image_codec.hpp"
#include "clipboard/test_images.hpp"

namespace desktop::clipboard {
namespace {

using namespace std::chrono_literals;

// Every program a test starts runs under its own limit; one that runs out of time
// fails the test with its command line, instead of holding the whole binary.
constexpr int PROGRAM_SECONDS = 20;

// Wraps a command in coreutils timeout: TERM after PROGRAM_SECONDS, then KILL two seconds later if
// the program is still running.
std::string bounded(const std::string& cmd) {
    return "timeout -k 2 " + std::to_string(PROGRAM_SECONDS) + " " + cmd;
}

// timeout exits with 124 when it stopped the program with TERM, and with 137 (128 + 9) when it had
// to use KILL. Any other status is left to the caller to judge.
void check_status(int status, const std::string& cmd) {
    if (WIFEXITED(status) && (WEXITSTATUS(status) == 124 || WEXITSTATUS(status) == 137))
        ADD_FAILURE() << "gave up after " << PROGRAM_SECONDS << " s waiting for: " << cmd;
}

// Runs a program and returns what it printed.
std::string run(const std::string& cmd) {
    // Reads the pipe to end of file, so the result holds all of the program's output. If popen
    // fails, the result is an empty string and no failure is recorded.
    std::string out;
    FILE* p = ::popen(bounded(cmd).c_str(), "r");
    if (p == nullptr) return out;
    char buf[65536];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    // pclose returns the wait status that check_status expects.
    check_status(::pclose(p), cmd);
    return out;
}

// xclip keeps serving in the background (it forks once it has read the file); its
// output is detached so nothing waits on it. The next owner of CLIPBOARD, or the
// end of the test's X server, ends it.
void xclip_set(const std::string& target, const std::string& file) {
    // The target and the file path go inside single quotes, so the shell passes each one as a
    // single argument.
    const std::string cmd = "xclip -selection clipboard -t '" + target + "' -i '" + file + "'";
    const int status = std::system((bounded(cmd) + " >/dev/null 2>&1 </dev/null").c_str());
    check_status(status, cmd);
    // A failed ASSERT here returns only from this helper. The calling test then fails at its wait
    // for the owner change.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << cmd;
}

// Compares large contents without printing them: gtest's diff of two multi-line
// strings of megabytes takes longer than any test may run.
::testing::AssertionResult same_bytes(std::string_view got, std::string_view want) {
    // Equal views succeed at once. Otherwise `at` is the length of the common prefix: "abc"
    // against "abd" gives 2, and "ab" against "abc" gives 2, the shorter size.
    if (got == want) return ::testing::AssertionSuccess();
    std::size_t at = 0;
    while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
    return ::testing::AssertionFailure() << "got " << got.size() << " bytes, want " << want.size()
                                         << "; first difference at byte " << at;
}

// Holds content in a file that xclip can read. The file is removed when the object goes out of
// scope.
struct TempFile {
    std::string path;
    explicit TempFile(const std::string& content) {
        // mkstemp replaces the trailing XXXXXX with a unique suffix and opens the file.
        char name[] = "/tmp/mf-x11-XXXXXX";
        const int fd = ::mkstemp(name);
        path = name;
        FILE* f = ::fdopen(fd, "wb");
        std::fwrite(content.data(), 1, content.size(), f);
        std::fclose(f);
    }
    // Removing the file once the test ends is fine, because xclip has already read it before it
    // forks to serve.
    ~TempFile() { std::remove(path.c_str()); }
};

// Copies the bytes into a string, as same_bytes and TempFile take strings.
std::string bytes_str(const Bytes& b) { return std::string(b.begin(), b.end()); }

class X11ClipboardTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Each test opens its own clipboard on the display in DISPLAY, so its serving thread and
        // counter start fresh.
        auto c = X11Clipboard::open();
        ASSERT_TRUE(c) << c.error().message();
        cb = std::move(*c);
    }

    // Waits (at most 10 s, generous for a loaded machine) for the change count to
    // leave `from`, that is for the XFixes notice of another program's ownership.
    ::testing::AssertionResult wait_change(std::optional<std::uint64_t> from) {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < deadline) {
            // Compares whole optionals, so a count that disappears (nullopt) also counts as a
            // change.
            if (cb->change_count() != from) return ::testing::AssertionSuccess();
            std::this_thread::sleep_for(10ms);
        }
        return ::testing::AssertionFailure() << "no owner change of CLIPBOARD was seen within 10 s";
    }

    std::unique_ptr<X11Clipboard> cb;
};

TEST_F(X11ClipboardTest, TextCopiedByAnotherProgramIsNoticedAndRead) {
    const std::string text = "h\xc3\xa9llo \xe2\x80\x93 \xe2\x98\x83 clipboard";
    const auto before = cb->change_count();
    // A count of nullopt means no XFixes notices can arrive, and every wait_change below would
    // then time out.
    ASSERT_TRUE(before) << "XFixes missing";
    TempFile f(text);
    xclip_set("UTF8_STRING", f.path);
    ASSERT_TRUE(wait_change(before));
    auto got = cb->read_text();
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, text);
    auto img = cb->read_image();
    ASSERT_TRUE(img);
    // A text-only offer reads as success with no image, not as an error.
    EXPECT_FALSE(*img);
}

TEST_F(X11ClipboardTest, Latin1StringIsReadAsUtf8) {
    const auto before = cb->change_count();
    // A single byte above 0x7F offered as STRING must come back as its two-byte UTF-8 form.
    TempFile f("caf\xe9");
    xclip_set("STRING", f.path);
    ASSERT_TRUE(wait_change(before));
    auto got = cb->read_text();
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, "caf\xc3\xa9");
}

TEST_F(X11ClipboardTest, CountStaysWhileNothingChanges) {
    const auto before = cb->change_count();
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(cb->change_count(), before);
}

TEST_F(X11ClipboardTest, WrittenTextIsServedToOtherProgramsInEveryTextForm) {
    const std::string text = "h\xc3\xa9llo \xe2\x98\x83";
    const auto before = cb->change_count();
    ASSERT_TRUE(cb->write_text(text));
    // The count moves synchronously, because taking ownership is itself an owner change.
    EXPECT_NE(cb->change_count(), before);  // moved before write_text returned
    EXPECT_EQ(run("xclip -selection clipboard -o -t UTF8_STRING"), text);
    EXPECT_EQ(run("xclip -selection clipboard -o -t 'text/plain;charset=utf-8'"), text);
    // STRING is served as Latin-1. The two-byte UTF-8 sequence becomes its single Latin-1 byte,
    // and the three-byte sequence, which has no Latin-1 form, becomes '?'.
    EXPECT_EQ(run("xclip -selection clipboard -o -t STRING"), "h\xe9llo ?");
    const std::string targets = run("xclip -selection clipboard -o -t TARGETS");
    for (const char* t : {"TARGETS", "UTF8_STRING", "STRING", "text/plain;charset=utf-8"})
        EXPECT_NE(targets.find(t), std::string::npos) << t;
    // A text offer must not list an image target.
    EXPECT_EQ(targets.find("image/png"), std::string::npos);
    // Our own content reads back without a round trip through the server.
    EXPECT_EQ(cb->read_text().value(), text);
}

TEST_F(X11ClipboardTest, WrittenImageIsServedAsAPngWithTheSamePixels) {
    const Bytes px = test_images::gradient_rgba(37, 19);
    ASSERT_TRUE(cb->write_image(37, 19, px));
    const std::string targets = run("xclip -selection clipboard -o -t TARGETS");
    EXPECT_NE(targets.find("image/png"), std::string::npos);
    // An image offer lists no text targets, so other programs cannot paste it as text.
    EXPECT_EQ(targets.find("UTF8_STRING"), std::string::npos);
    const std::string png = run("xclip -selection clipboard -o -t image/png");
    auto img = decode_png(Bytes(png.begin(), png.end()));
    ASSERT_TRUE(img) << img.error().detail();
    EXPECT_EQ(img->width, 37u);
    EXPECT_EQ(img->height, 19u);
    EXPECT_EQ(img->pixels, px);
    // Our own image offer reads back as no text rather than as an error.
    EXPECT_EQ(cb->read_text().value(), std::nullopt);
}

TEST_F(X11ClipboardTest, AnotherProgramsCopyReplacesOursAndIsRead) {
    ASSERT_TRUE(cb->write_text("ours"));
    const auto before = cb->change_count();
    TempFile f("theirs");
    xclip_set("UTF8_STRING", f.path);
    ASSERT_TRUE(wait_change(before));
    EXPECT_EQ(cb->read_text().value(), "theirs");
}

// Pixels that do not compress, so the PNG stays as large as the picture.
Bytes noise_rgba(std::uint32_t w, std::uint32_t h) {
    Bytes px(std::size_t{w} * h * 4);
    // A xorshift generator: three shift-and-xor steps per byte give output that deflate cannot
    // shrink.
    std::uint64_t s = 0x9e3779b97f4a7c15ull;
    for (auto& b : px) {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        b = static_cast<std::uint8_t>(s);
    }
    return px;
}

TEST_F(X11ClipboardTest, LargeImageGoesThroughIncrInBothDirections) {
    // About 4.8 MB of pixels and of PNG: many chunks of ours (256 KiB) and several of
    // xclip's (a quarter of the server's largest request, about 1 MiB). Larger
    // pictures add only encoding time, which on a loaded machine under the sanitizers
    // ran to minutes.
    const std::uint32_t w = 1200, h = 1000;
    // 1200 × 1000 × 4 = 4,800,000 bytes of pixels.
    const Bytes px = noise_rgba(w, h);
    ASSERT_TRUE(cb->write_image(w, h, px));
    const std::string png = run("xclip -selection clipboard -o -t image/png");
    // 4 << 20 is 4,194,304 bytes. A PNG this large cannot fit in one property, so it must have
    // travelled by INCR.
    ASSERT_GT(png.size(), std::size_t{4} << 20);
    auto out = decode_png(Bytes(png.begin(), png.end()));
    ASSERT_TRUE(out) << out.error().detail();
    EXPECT_TRUE(same_bytes(bytes_str(out->pixels), bytes_str(px)));

    const auto before = cb->change_count();
    TempFile f(png);
    xclip_set("image/png", f.path);
    ASSERT_TRUE(wait_change(before));
    auto in = cb->read_image();
    ASSERT_TRUE(in) << in.error().message();
    ASSERT_TRUE(*in);
    // The PNG another program offers is handed over as it came (format Png, the same bytes) and is
    // not decoded or re-encoded.
    EXPECT_EQ((*in)->format, ImageFormat::Png);
    EXPECT_TRUE(same_bytes(bytes_str((*in)->data), png));
}

TEST_F(X11ClipboardTest, LargeTextGoesThroughIncrInBothDirections) {
    std::string text;
    // The loop appends lines until the text reaches 3 << 20 = 3,145,728 bytes, which is large
    // enough for INCR in both directions.
    for (int i = 0; text.size() < (3u << 20); ++i) text += "line " + std::to_string(i) + " \xe2\x98\x83\n";
    ASSERT_TRUE(cb->write_text(text));
    EXPECT_TRUE(same_bytes(run("xclip -selection clipboard -o -t UTF8_STRING"), text));

    const auto before = cb->change_count();
    // Appending "more" makes the incoming text differ from ours, so a stale read of our own offer
    // would fail the comparison.
    const std::string other = text + "more";
    TempFile f(other);
    xclip_set("UTF8_STRING", f.path);
    ASSERT_TRUE(wait_change(before));
    auto in = cb->read_text();
    ASSERT_TRUE(in) << in.error().message();
    ASSERT_TRUE(*in);
    EXPECT_TRUE(same_bytes(**in, other));
}

TEST_F(X11ClipboardTest, EachImageContainerOfferedIsReadInItsOwnForm) {
    const auto before = cb->change_count();
    const Bytes jpeg = test_images::solid_jpeg(8, 8, 10, 20, 30, false);
    TempFile f(bytes_str(jpeg));
    xclip_set("image/jpeg", f.path);
    ASSERT_TRUE(wait_change(before));
    auto in = cb->read_image();
    ASSERT_TRUE(in && *in);
    EXPECT_EQ((*in)->format, ImageFormat::Jpeg);
    // Only checks that the JPEG decodes. The bytes themselves are compared for the TIFF below.
    EXPECT_TRUE(decode_image(**in));

    const auto mid = cb->change_count();
    const Bytes tiff = test_images::tiny_rgb_tiff(3, 3);
    TempFile t(bytes_str(tiff));
    xclip_set("image/tiff", t.path);
    ASSERT_TRUE(wait_change(mid));
    in = cb->read_image();
    ASSERT_TRUE(in && *in);
    EXPECT_EQ((*in)->format, ImageFormat::Tiff);
    // A TIFF is kept as the exact bytes the other program offered.
    EXPECT_EQ((*in)->data, tiff);
}

// An X server of the test's own, stopped by its pid.
struct PrivateServer {
    // -1 means no server is running, which makes stop() do nothing when called a second time, for
    // example from the destructor.
    pid_t pid = -1;
    std::string display;
    void stop() {
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
            pid = -1;
        }
    }
    ~PrivateServer() { stop(); }
};

bool start_server(PrivateServer& s) {
    int fds[2];
    if (::pipe(fds) != 0) return false;
    // The child closes the read end and silences its output, then execs Xvfb. If exec fails it
    // calls _exit(127), so it never runs test code.
    s.pid = ::fork();
    if (s.pid == 0) {
        ::close(fds[0]);
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::dup2(null, 2);
        // With -displayfd, Xvfb picks a free display number and writes it, followed by a newline,
        // to this descriptor.
        const std::string fd = std::to_string(fds[1]);
        ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "320x200x24", "-nolisten", "tcp",
                 "-noreset", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(fds[1]);
    std::string number;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < deadline && number.find('\n') == std::string::npos) {
        pollfd p{fds[0], POLLIN, 0};
        // The 100 ms poll timeout lets the loop check the five-second deadline while Xvfb starts.
        if (::poll(&p, 1, 100) <= 0) continue;
        char buf[16];
        const auto n = ::read(fds[0], buf, sizeof buf);
        // End of file means the write end closed, either because Xvfb exited or because exec
        // failed, so no number will come.
        if (n <= 0) break;
        number.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    // Without a full line no display is known, and the test skips instead of failing.
    if (number.find('\n') == std::string::npos) return false;
    // For example, "5\n" gives ":5".
    s.display = ":" + number.substr(0, number.find('\n'));
    return true;
}

TEST(X11ClipboardServer, ServerGoingAwayIsAnErrorNotACrash) {
    PrivateServer server;
    if (!start_server(server)) GTEST_SKIP() << "could not start a second Xvfb";
    auto c = X11Clipboard::open(server.display.c_str());
    ASSERT_TRUE(c) << c.error().message();
    auto& cb = *c;
    ASSERT_TRUE(cb->write_text("before"));
    server.stop();
    const auto deadline = std::chrono::steady_clock::now() + 3s;
    // Starts as a success, so the assertion below holds only if some read actually failed.
    tl::expected<std::optional<std::string>, ClipboardError> r = std::optional<std::string>{};
    // Retries for up to three seconds, because the reader connection only sees the server's loss
    // on its next request.
    while (std::chrono::steady_clock::now() < deadline) {
        r = cb->read_text();
        if (!r) break;
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_FALSE(r);
    // A lost server is reported as Unknown, unlike a display that was never there, which open
    // reports as Unavailable.
    EXPECT_EQ(r.error().kind(), ClipboardErrorKind::Unknown);
    EXPECT_FALSE(cb->write_text("after"));
    // Once the connection is gone, the change count is nullopt rather than a stale number.
    EXPECT_EQ(cb->change_count(), std::nullopt);
    cb.reset();  // the selection thread ends without the server
}

// The clipboard thread on the X11 clipboard: another program's copies go out as
// clips, peers' clips become the X11 clipboard, and the thread's own writes do not
// come back as copies.
TEST_F(X11ClipboardTest, ClipboardThreadMirrorsTheX11Clipboard) {
    using core::message::Clip;
    using core::message::TextContent;
    namespace ev = base::event;
    // An earlier test's xclip may still own CLIPBOARD with an image, whose read can
    // outlast the quiet wait below on a busy machine; a small text replaces it.
    TempFile before("before");
    xclip_set("UTF8_STRING", before.path);
    auto [events_tx, events_rx] = base::make_event_queue();
    auto outbound = base::make_outbound();
    auto session = outbound.subscribe();
    auto [req_tx, req_rx] = make_clipboard_queue();
    auto history = std::make_shared<history::SharedHistory>();
    // The clipboard thread runs on cb's raw pointer. cb outlives it, because the test waits for
    // `done` before its fixture is torn down.
    auto done = std::async(std::launch::async, [&, rx = std::move(req_rx)]() mutable {
        run_clipboard_thread(cb.get(), ClipboardError(ClipboardErrorKind::Unavailable), std::move(rx),
                             ClipboardContext{"desk", events_tx, outbound, history});
    });
    // Returns the next event within `within`, or nullopt if none arrives in time.
    auto next_event = [&](std::chrono::milliseconds within) -> std::optional<base::NodeEvent> {
        auto e = events_rx.receive_until(std::chrono::steady_clock::now() + within);
        if (!e) return std::nullopt;
        return *e;
    };
    // The first poll takes whatever the server holds for a local copy; that is not
    // what this test looks at.
    while (next_event(1500ms)) {
    }
    while (session.try_receive()) {
    }

    TempFile f("copied elsewhere");
    xclip_set("UTF8_STRING", f.path);
    // A local copy must produce ClipBroadcast first and then HistoryUpdated.
    EXPECT_EQ(next_event(2000ms), (base::NodeEvent{ev::ClipBroadcast{"text"}}));
    EXPECT_EQ(next_event(500ms), (base::NodeEvent{ev::HistoryUpdated{}}));
    // The broadcast has already been reported, so the clip is expected to be waiting in the
    // session without blocking.
    auto sent = session.try_receive();
    ASSERT_TRUE(sent);
    EXPECT_EQ(std::get<Clip>(*sent), (Clip{"desk", TextContent{"copied elsewhere"}}));

    // Hands the thread a peer's clip, as the network side would.
    ASSERT_TRUE(req_tx.try_send(ClipboardRequest{ClipboardRequest::Apply{Clip{"peer", TextContent{"from the peer"}}}}));
    EXPECT_EQ(next_event(2000ms), (base::NodeEvent{ev::ClipApplied{"peer", "text"}}));
    EXPECT_EQ(next_event(500ms), (base::NodeEvent{ev::HistoryUpdated{}}));
    EXPECT_EQ(run("xclip -selection clipboard -o -t UTF8_STRING"), "from the peer");
    // Owning CLIPBOARD for the peer's clip raises an owner change, but one that names us, so no
    // read and no broadcast may follow.
    EXPECT_EQ(next_event(800ms), std::nullopt);  // not read back as a local copy
    EXPECT_FALSE(session.try_receive());

    const Bytes px = test_images::gradient_rgba(12, 7);
    ASSERT_TRUE(req_tx.try_send(ClipboardRequest{ClipboardRequest::Apply{
        Clip{"peer", core::message::ImageContent{core::message::RGBA_MIME, core::message::make_rgba(12, 7, px)}}}}));
    EXPECT_EQ(next_event(2000ms), (base::NodeEvent{ev::ClipApplied{"peer", "image"}}));
    const std::string png = run("xclip -selection clipboard -o -t image/png");
    auto img = decode_png(Bytes(png.begin(), png.end()));
    ASSERT_TRUE(img);
    EXPECT_EQ(img->pixels, px);

    const Bytes other = test_images::gradient_rgba(5, 9);
    TempFile p(bytes_str(*encode_png(5, 9, other)));
    xclip_set("image/png", p.path);
    // Skips any other events until the image broadcast. If none arrives within two seconds, the
    // loop ends and the assertion below fails.
    while (auto e = next_event(2000ms)) {
        if (*e == base::NodeEvent{ev::ClipBroadcast{"image"}}) break;
    }
    sent = session.try_receive();
    ASSERT_TRUE(sent);
    EXPECT_EQ(std::get<Clip>(*sent).content,
              (core::message::ClipContent{core::message::ImageContent{core::message::RGBA_MIME,
                                                                       core::message::make_rgba(5, 9, other)}}));

    // Replacing the sender closes the request queue, which is what ends the clipboard thread.
    req_tx = ClipboardSender{};
    // The thread must return within three seconds of the queue closing.
    ASSERT_EQ(done.wait_for(3s), std::future_status::ready);
}

// The XFixes notice alone wakes the clipboard thread: with a poll interval longer
// than the test, another program's copies still go out, and the thread's own write
// of a peer's clip does not come back as a copy.
TEST_F(X11ClipboardTest, AnotherProgramsCopyWakesTheClipboardThreadWithoutAPoll) {
    using core::message::Clip;
    using core::message::TextContent;
    namespace ev = base::event;
    auto [events_tx, events_rx] = base::make_event_queue();
    auto outbound = base::make_outbound();
    auto session = outbound.subscribe();
    auto [sender, req_rx] = make_clipboard_queue();
    // Held in an optional so that both Close and the end of the test can drop the sender.
    std::optional<ClipboardSender> req_tx(std::move(sender));
    ClipboardContext context{"desk", events_tx, outbound, std::make_shared<history::SharedHistory>()};
    // An interval of one hour means no poll happens during the test, so only the XFixes notice can
    // start a read.
    context.poll_interval = std::chrono::hours(1);
    auto done = std::async(std::launch::async, [&, rx = std::move(req_rx)]() mutable {
        run_clipboard_thread(cb.get(), ClipboardError(ClipboardErrorKind::Unavailable), std::move(rx), context);
    });
    // Destroyed before `done`, whose std::async future blocks in its destructor until the thread
    // returns. If an ASSERT returns early, the queue is still closed and the test does not hang.
    struct Close {
        std::optional<ClipboardSender>& tx;
        ~Close() { tx.reset(); }
    } close{req_tx};
    auto next_event = [&](std::chrono::milliseconds within) -> std::optional<base::NodeEvent> {
        auto e = events_rx.receive_until(std::chrono::steady_clock::now() + within);
        if (!e) return std::nullopt;
        return *e;
    };
    // The thread listens once it runs; a peer's clip, answered by an event, shows that.
    ASSERT_TRUE(req_tx->try_send(ClipboardRequest{ClipboardRequest::Apply{Clip{"peer", TextContent{"from the peer"}}}}));
    // The applied event shows that the thread has taken the request, so it is running and
    // listening for notices.
    ASSERT_EQ(next_event(10s), (base::NodeEvent{ev::ClipApplied{"peer", "text"}}));
    ASSERT_EQ(next_event(10s), (base::NodeEvent{ev::HistoryUpdated{}}));

    // Two copies in a row check that every notice wakes the thread, not only the first one.
    for (const char* text : {"copied elsewhere", "and again"}) {
        TempFile f(text);
        xclip_set("UTF8_STRING", f.path);
        EXPECT_EQ(next_event(10s), (base::NodeEvent{ev::ClipBroadcast{"text"}})) << "no notice led to a read of " << text;
        EXPECT_EQ(next_event(10s), (base::NodeEvent{ev::HistoryUpdated{}}));
        auto sent = session.try_receive();
        ASSERT_TRUE(sent);
        EXPECT_EQ(std::get<Clip>(*sent), (Clip{"desk", TextContent{text}}));
    }
    // Exactly one clip per copy, and none for the peer's clip written earlier.
    EXPECT_FALSE(session.try_receive());
    req_tx.reset();
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
}

// A password manager on X11: its own connection and window owning CLIPBOARD, whose
// TARGETS list the hint beside UTF8_STRING; it answers from a thread of its own until
// destroyed. (xclip offers one target only.)
class X11PasswordManager {
public:
    // If the display cannot be opened, no window or thread is created and ok() stays false.
    explicit X11PasswordManager(std::string text) : text_(std::move(text)) {
        d_ = XOpenDisplay(nullptr);
        if (!d_) return;
        w_ = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 0, 0, 1, 1, 0, 0, 0);
        clipboard_ = XInternAtom(d_, "CLIPBOARD", False);
        targets_ = XInternAtom(d_, "TARGETS", False);
        utf8_ = XInternAtom(d_, "UTF8_STRING", False);
        hint_ = XInternAtom(d_, "x-kde-passwordManagerHint", False);
        // Claims CLIPBOARD for its own window, which raises the XFixes notice the clipboard
        // counts.
        XSetSelectionOwner(d_, clipboard_, w_, CurrentTime);
        // Asks the server who the owner is, because XSetSelectionOwner does not report failure.
        ok_ = XGetSelectionOwner(d_, clipboard_) == w_;
        XFlush(d_);
        // The serving thread starts only after ownership is in place.
        thread_ = std::thread([this] { serve(); });
    }
    ~X11PasswordManager() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (d_) XCloseDisplay(d_);
    }
    bool ok() const { return ok_; }

private:
    void serve() {
        while (!stop_) {
            // Handles every queued event, then waits on the connection's socket.
            while (XPending(d_) > 0) {
                XEvent ev;
                XNextEvent(d_, &ev);
                // Only selection requests get an answer. Any other event is dropped.
                if (ev.type != SelectionRequest) continue;
                const auto& r = ev.xselectionrequest;
                XSelectionEvent s{};
                s.type = SelectionNotify;
                s.requestor = r.requestor;
                s.selection = r.selection;
                s.target = r.target;
                s.time = r.time;
                s.property = r.property;
                if (r.target == targets_) {
                    // Xlib takes format-32 property data as an array of long, so the atoms are
                    // widened before XChangeProperty.
                    const long list[] = {static_cast<long>(targets_), static_cast<long>(utf8_),
                                         static_cast<long>(hint_)};
                    XChangeProperty(d_, r.requestor, r.property, XA_ATOM, 32, PropModeReplace,
                                    reinterpret_cast<const unsigned char*>(list), 3);
                } else if (r.target == utf8_) {
                    XChangeProperty(d_, r.requestor, r.property, utf8_, 8, PropModeReplace,
                                    reinterpret_cast<const unsigned char*>(text_.data()), static_cast<int>(text_.size()));
                } else if (r.target == hint_) {
                    // The hint target is answered with a six-byte value. The test only needs the
                    // target listed in TARGETS and served.
                    XChangeProperty(d_, r.requestor, r.property, hint_, 8, PropModeReplace,
                                    reinterpret_cast<const unsigned char*>("secret"), 6);
                } else {
                    // An unknown target is refused by answering with property None.
                    s.property = None;
                }
                // The SelectionNotify tells the requestor that the property is ready, or refused.
                XSendEvent(d_, r.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&s));
                XFlush(d_);
            }
            // The 20 ms timeout bounds how long after stop_ is set the loop notices it, and so how
            // long the destructor waits in join.
            pollfd p{ConnectionNumber(d_), POLLIN, 0};
            ::poll(&p, 1, 20);
        }
    }

    std::string text_;
    Display* d_ = nullptr;
    Window w_ = 0;
    Atom clipboard_ = 0, targets_ = 0, utf8_ = 0, hint_ = 0;
    bool ok_ = false;
    // Atomic because the destructor writes it while the serving thread reads it.
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

TEST_F(X11ClipboardTest, PasswordManagerHintMarksTheSelectionAsSecret) {
    const auto before = cb->change_count();
    {
        X11PasswordManager manager("hunter2");
        ASSERT_TRUE(manager.ok());
        ASSERT_TRUE(wait_change(before));
        // Listing the hint target alone is enough to mark the selection as secret.
        EXPECT_EQ(cb->holds_secret().value(), true);
        EXPECT_EQ(cb->read_text().value(), "hunter2");  // the owner does serve its text
    }
    // Taken after the manager's display has closed, so the xclip copy below is a new change from
    // this count.
    const auto secret_at = cb->change_count();
    TempFile f("ordinary");
    xclip_set("UTF8_STRING", f.path);
    ASSERT_TRUE(wait_change(secret_at));
    EXPECT_EQ(cb->holds_secret().value(), false);
    ASSERT_TRUE(cb->write_text("ours"));
    // Our own offer never carries the hint, so it is never secret.
    EXPECT_EQ(cb->holds_secret().value(), false);
}

// The clipboard thread leaves a password manager's copy alone; the next copy syncs.
TEST_F(X11ClipboardTest, ClipboardThreadKeepsAPasswordManagersCopyLocal) {
    using core::message::Clip;
    using core::message::TextContent;
    namespace ev = base::event;
    TempFile first("before");
    xclip_set("UTF8_STRING", first.path);
    auto [events_tx, events_rx] = base::make_event_queue();
    auto outbound = base::make_outbound();
    auto session = outbound.subscribe();
    auto [sender, req_rx] = make_clipboard_queue();
    std::optional<ClipboardSender> req_tx(std::move(sender));
    auto history = std::make_shared<history::SharedHistory>();
    // Member by member: members the engine adds later keep their defaults.
    ClipboardContext context;
    context.device_id = "desk";
    context.events = events_tx;
    context.outbound = outbound;
    context.history = history;
    auto done = std::async(std::launch::async, [&, rx = std::move(req_rx)]() mutable {
        run_clipboard_thread(cb.get(), ClipboardError(ClipboardErrorKind::Unavailable), std::move(rx), context);
    });
    struct Close {
        std::optional<ClipboardSender>& tx;
        ~Close() { tx.reset(); }
    } close{req_tx};
    auto next_event = [&](std::chrono::milliseconds within) -> std::optional<base::NodeEvent> {
        auto e = events_rx.receive_until(std::chrono::steady_clock::now() + within);
        if (!e) return std::nullopt;
        return *e;
    };
    // Drains whatever the first poll reported, so that only the events below are examined.
    while (next_event(1000ms)) {
    }
    while (session.try_receive()) {
    }
    {
        // While the manager owns CLIPBOARD for one second, no event and no clip may appear.
        X11PasswordManager manager("hunter2");
        ASSERT_TRUE(manager.ok());
        EXPECT_EQ(next_event(1000ms), std::nullopt);
        EXPECT_FALSE(session.try_receive());
    }
    TempFile f("copied elsewhere");
    xclip_set("UTF8_STRING", f.path);
    EXPECT_EQ(next_event(3000ms), (base::NodeEvent{ev::ClipBroadcast{"text"}}));
    auto sent = session.try_receive();
    ASSERT_TRUE(sent);
    EXPECT_EQ(std::get<Clip>(*sent), (Clip{"desk", TextContent{"copied elsewhere"}}));
    auto h = history->lock();
    // The password must not have been stored in history either.
    for (const auto& item : h->items) EXPECT_NE(item.content, (core::message::ClipContent{TextContent{"hunter2"}}));
}

TEST(X11ClipboardOpen, NoDisplayIsTheUnsupportedClipboard) {
    // Saves DISPLAY so that it can be restored for the tests that follow.
    const char* saved = std::getenv("DISPLAY");
    const std::string keep = saved ? saved : "";
    ::unsetenv("DISPLAY");
    auto c = X11Clipboard::open();
    auto s = open_system_clipboard();
    // Restored before any assertion, because a failing ASSERT returns at once and would leave
    // DISPLAY unset for the rest of the binary.
    if (saved) ::setenv("DISPLAY", keep.c_str(), 1);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().kind(), ClipboardErrorKind::Unavailable);
    EXPECT_EQ(c.error().message(), "The selected clipboard is not supported with the current system configuration.");
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().kind(), ClipboardErrorKind::Unavailable);
    // A display that is not there at all.
    EXPECT_FALSE(X11Clipboard::open(":4093"));
}

TEST(X11ClipboardOpen, ClipboardThreadWithoutADisplayReportsAndEnds) {
    const char* saved = std::getenv("DISPLAY");
    const std::string keep = saved ? saved : "";
    ::unsetenv("DISPLAY");
    auto [events_tx, events_rx] = base::make_event_queue();
    auto [req_tx, req_rx] = make_clipboard_queue();
    auto done = std::async(std::launch::async, [&, rx = std::move(req_rx)]() mutable {
        // Unlike run_clipboard_thread, clipboard_thread opens the clipboard itself. With no
        // display it reports one Error event and returns without waiting for requests.
        clipboard_thread(std::move(rx), "desk", events_tx, {}, std::make_shared<history::SharedHistory>());
    });
    const bool ended = done.wait_for(3s) == std::future_status::ready;
    // Restored before asserting, for the same reason as in the test above.
    if (saved) ::setenv("DISPLAY", keep.c_str(), 1);
    ASSERT_TRUE(ended);
    auto e = events_rx.try_receive();
    ASSERT_TRUE(e);
    EXPECT_EQ(*e, (base::NodeEvent{base::event::Error{
                      "clipboard unavailable: The selected clipboard is not supported with the current system "
                      "configuration."}}));
}

}  // namespace
}  // namespace desktop::clipboard
