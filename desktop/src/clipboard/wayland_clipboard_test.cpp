// The Wayland clipboard against a real compositor (headless sway), with wl-copy and
// wl-paste as the other programs. Run through tests/run-under-sway.sh, which provides
// WAYLAND_DISPLAY. This program never creates a surface: every case works without
// one, in the background.
#include "clipboard/wayland_clipboard.hpp"

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "clipboard/clipboard_thread.hpp"
#include "clipboard/image_codec.hpp"
#include "clipboard/system_clipboard.hpp"
#include "clipboard/test_images.hpp"
#include "wlr-data-control-unstable-v1-client-protocol.h"

namespace desktop::clipboard {
namespace {

using namespace std::chrono_literals;

constexpr int PROGRAM_SECONDS = 20;

// Wraps a command so it can never hang a test: timeout sends TERM after PROGRAM_SECONDS and KILL
// two seconds later, e.g. bounded("wl-paste -n") gives "timeout -k 2 20 wl-paste -n".
std::string bounded(const std::string& cmd) { return "timeout -k 2 " + std::to_string(PROGRAM_SECONDS) + " " + cmd; }

// Takes a wait status as returned by pclose or system. Only timeout's own exit codes are flagged
// here: 124 when the limit was reached, 137 (128 plus KILL's 9) when the -k grace also ran out.
// Any other outcome is left for the caller to judge.
void check_status(int status, const std::string& cmd) {
    if (WIFEXITED(status) && (WEXITSTATUS(status) == 124 || WEXITSTATUS(status) == 137))
        ADD_FAILURE() << "gave up after " << PROGRAM_SECONDS << " s waiting for: " << cmd;
}

// Runs a shell command and returns everything it wrote to stdout, read until EOF. If popen fails,
// the result is an empty string. pclose waits for the command to end, so a timeout is reported
// before the output is returned.
std::string run(const std::string& cmd) {
    std::string out;
    FILE* p = ::popen(bounded(cmd).c_str(), "r");
    if (p == nullptr) return out;
    // Output may be far larger than this buffer, as in the 2 MiB test; the loop appends chunk by
    // chunk until fread returns 0.
    char buf[65536];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    check_status(::pclose(p), cmd);
    return out;
}

// Holds content in a fresh file under /tmp for wl-copy to read from stdin. mkstemp replaces the
// XXXXXX in place, so `name` holds the real path. The file is removed when the object goes out of
// scope.
struct TempFile {
    std::string path;
    explicit TempFile(std::string_view content) {
        char name[] = "/tmp/mf-wl-XXXXXX";
        const int fd = ::mkstemp(name);
        path = name;
        FILE* f = ::fdopen(fd, "wb");
        std::fwrite(content.data(), 1, content.size(), f);
        std::fclose(f);
    }
    ~TempFile() { std::remove(path.c_str()); }
};

// wl-copy forks a server that lives until the selection changes hands; its stdout
// and stderr are detached so nothing waits on it.
void wl_copy(const std::string& args, const std::string& file) {
    // The path is single-quoted for the shell, and the file becomes wl-copy's standard input.
    const std::string cmd = "wl-copy " + args + " < '" + file + "'";
    const int status = std::system((bounded(cmd) + " >/dev/null 2>&1").c_str());
    check_status(status, cmd);
    // An ASSERT inside a void helper only ends this function. The calling test goes on unless it
    // checks for a fatal failure itself.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << cmd;
}

::testing::AssertionResult same_bytes(std::string_view got, std::string_view want) {
    if (got == want) return ::testing::AssertionSuccess();
    std::size_t at = 0;
    while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
    return ::testing::AssertionFailure() << "got " << got.size() << " bytes, want " << want.size()
                                         << "; first difference at byte " << at;
}

std::string bytes_str(const Bytes& b) { return std::string(b.begin(), b.end()); }

// The engine pieces around the clipboard thread, member by member: members the
// engine adds later keep their defaults.
ClipboardContext context_of(std::string device, base::EventSender events, base::OutboundSender outbound,
                            std::shared_ptr<history::SharedHistory> history) {
    ClipboardContext c;
    c.device_id = std::move(device);
    c.events = std::move(events);
    c.outbound = std::move(outbound);
    c.history = std::move(history);
    return c;
}

// Wraps a clip in the Apply alternative of the request variant, the request that asks the
// clipboard thread to make a peer's clip the selection.
ClipboardRequest apply_request(core::message::Clip clip) {
    ClipboardRequest::Apply apply;
    apply.clip = std::move(clip);
    return ClipboardRequest{std::move(apply)};
}

// Every test gets a fresh connection from SetUp. A failed open ends the test there and prints the
// error's detail.
class WaylandClipboardTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto c = WaylandClipboard::open();
        ASSERT_TRUE(c) << c.error().detail();
        cb = std::move(*c);
    }

    // At most 10 s for the compositor's notice of another program's selection.
    ::testing::AssertionResult wait_change(std::optional<std::uint64_t> from) {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < deadline) {
            if (cb->change_count() != from) return ::testing::AssertionSuccess();
            std::this_thread::sleep_for(5ms);
        }
        return ::testing::AssertionFailure() << "no new selection was seen within 10 s";
    }

    std::unique_ptr<WaylandClipboard> cb;
};

// Sway offers only the wlr global, so the layer picks it. Backend::Auto settles on Wayland and
// records no refusal reason.
TEST_F(WaylandClipboardTest, SwayOffersDataControlAndTheLayerSaysWhichOne) {
    EXPECT_EQ(cb->protocol(), "zwlr_data_control_manager_v1");
    auto s = open_system_clipboard(Backend::Auto);
    ASSERT_TRUE(s) << s.error().detail();
    EXPECT_EQ(s->layer, "Wayland (zwlr_data_control_manager_v1)");
    EXPECT_EQ(s->wayland_refused, "");
}

TEST_F(WaylandClipboardTest, TextCopiedByAnotherProgramIsNoticedAndReadInEachTextType) {
    const std::string text = "h\xc3\xa9llo \xe2\x80\x93 \xe2\x98\x83 clipboard";
    // An empty string leaves wl-copy to choose the type itself. The other entries force one type
    // each.
    for (const char* type : {"", "--type text/plain", "--type UTF8_STRING", "--type STRING"}) {
        SCOPED_TRACE(type);
        const auto before = cb->change_count();
        ASSERT_TRUE(before);
        // Appending the type name makes each round's content different. A read that returned the
        // previous round's selection would therefore fail the comparison.
        TempFile f(text + type);
        wl_copy(type, f.path);
        ASSERT_TRUE(wait_change(before));
        auto got = cb->read_text();
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_EQ(*got, text + type);
        EXPECT_EQ(cb->holds_secret().value(), false);
        // A selection offering only text reads as an image with a successful, empty result, not an
        // error.
        auto img = cb->read_image();
        ASSERT_TRUE(img) << img.error().message();
        EXPECT_FALSE(*img);
    }
}

TEST_F(WaylandClipboardTest, Latin1StringIsReadAsUtf8) {
    const auto before = cb->change_count();
    TempFile f("caf\xe9");
    // Forcing the STRING type makes the reader treat the single high byte as Latin-1. It must come
    // back as a two-byte UTF-8 sequence.
    wl_copy("--type STRING", f.path);
    ASSERT_TRUE(wait_change(before));
    EXPECT_EQ(cb->read_text().value(), "caf\xc3\xa9");
}

TEST_F(WaylandClipboardTest, WrittenTextIsServedInEveryTextTypeAndNotCountedAsAnotherProgramsCopy) {
    const std::string text = "h\xc3\xa9llo \xe2\x98\x83";
    const auto before = cb->change_count();
    ASSERT_TRUE(cb->write_text(text));
    const auto after = cb->change_count();
    EXPECT_NE(after, before);  // moved before write_text returned
    // Each of the five text names must serve the same bytes.
    for (const char* type : {"text/plain;charset=utf-8", "text/plain", "UTF8_STRING", "TEXT", "STRING"})
        EXPECT_EQ(run(std::string("wl-paste -n --type '") + type + "'"), text) << type;
    const std::string types = run("wl-paste --list-types");
    // A text selection must not also advertise image/png.
    EXPECT_EQ(types.find("image/png"), std::string::npos) << types;
    // The compositor's notice of our own selection came back meanwhile; it moves nothing.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(cb->change_count(), after);
    EXPECT_EQ(cb->read_text().value(), text);
}

// An odd size (37 by 19) with a gradient checks both row layout and byte order. After writing, the
// selection lists image/png but no text type, and read_text sees no text.
TEST_F(WaylandClipboardTest, ImageIsPixelExactInBothDirections) {
    const Bytes px = test_images::gradient_rgba(37, 19);
    ASSERT_TRUE(cb->write_image(37, 19, px));
    const std::string types = run("wl-paste --list-types");
    EXPECT_NE(types.find("image/png"), std::string::npos);
    EXPECT_EQ(types.find("text/plain"), std::string::npos);
    const std::string png = run("wl-paste --type image/png");
    auto out = decode_png(Bytes(png.begin(), png.end()));
    ASSERT_TRUE(out) << out.error().detail();
    EXPECT_EQ(out->width, 37u);
    EXPECT_EQ(out->height, 19u);
    EXPECT_EQ(out->pixels, px);
    EXPECT_EQ(cb->read_text().value(), std::nullopt);

    const Bytes other = test_images::gradient_rgba(5, 9);
    // For the other direction, the image is PNG-encoded here and copied under image/png.
    // read_image then returns the PNG bytes unchanged, with format Png, and decoding them must
    // give back the original pixels.
    const auto encoded = encode_png(5, 9, other);
    ASSERT_TRUE(encoded);
    const auto before = cb->change_count();
    TempFile f(bytes_str(*encoded));
    wl_copy("--type image/png", f.path);
    ASSERT_TRUE(wait_change(before));
    auto in = cb->read_image();
    ASSERT_TRUE(in) << in.error().message();
    ASSERT_TRUE(*in);
    EXPECT_EQ((*in)->format, ImageFormat::Png);
    auto decoded = decode_image(**in);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->pixels, other);
}

TEST_F(WaylandClipboardTest, LargeTextGoesThroughInBothDirections) {
    std::string text;
    // Adds numbered lines until the text is at least 2u << 20 = 2097152 bytes. That is far more
    // than one Linux pipe buffer, so each direction needs many writes and reads.
    for (int i = 0; text.size() < (2u << 20); ++i) text += "line " + std::to_string(i) + " \xe2\x98\x83\n";
    ASSERT_TRUE(cb->write_text(text));
    EXPECT_TRUE(same_bytes(run("wl-paste -n --type text/plain"), text));

    const auto before = cb->change_count();
    // Appending "more" keeps this copy distinct from the text just written. Reading back our own
    // selection would then fail the comparison.
    const std::string other = text + "more";
    TempFile f(other);
    wl_copy("", f.path);
    ASSERT_TRUE(wait_change(before));
    auto in = cb->read_text();
    ASSERT_TRUE(in) << in.error().message();
    ASSERT_TRUE(*in);
    EXPECT_TRUE(same_bytes(**in, other));
}

TEST_F(WaylandClipboardTest, ClearedClipboardReadsAsEmpty) {
    ASSERT_TRUE(cb->write_text("soon gone"));
    const auto before = cb->change_count();
    // wl-copy --clear removes the selection. All three reads must then report nothing rather than
    // fail.
    const int status = std::system(bounded("wl-copy --clear >/dev/null 2>&1").c_str());
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_TRUE(wait_change(before));
    EXPECT_EQ(cb->read_text().value(), std::nullopt);
    EXPECT_EQ(cb->read_image().value(), std::nullopt);
    EXPECT_EQ(cb->holds_secret().value(), false);
}

// A password manager: its own connection, a data-control source offering a text
// under the usual text types plus the hint, served from a thread of its own until it
// is destroyed. (wl-copy offers one type only.)
class PasswordManager {
public:
    // Connects separately from the clipboard under test. The first wl_seat and the wlr manager are
    // bound at version 1. The roundtrip makes the registry announce its globals before they are
    // checked. If either is missing, the constructor returns early and ok() stays false.
    explicit PasswordManager(std::string text) : text_(std::move(text)) {
        display_ = wl_display_connect(nullptr);
        if (!display_) return;
        static const wl_registry_listener registry_listener{
            [](void* data, wl_registry* r, std::uint32_t name, const char* iface, std::uint32_t) {
                auto* m = static_cast<PasswordManager*>(data);
                if (std::string_view(iface) == "wl_seat" && !m->seat_)
                    m->seat_ = static_cast<wl_seat*>(wl_registry_bind(r, name, &wl_seat_interface, 1));
                if (std::string_view(iface) == "zwlr_data_control_manager_v1")
                    m->manager_ = static_cast<zwlr_data_control_manager_v1*>(
                        wl_registry_bind(r, name, &zwlr_data_control_manager_v1_interface, 1));
            },
            [](void*, wl_registry*, std::uint32_t) {}};
        registry_ = wl_display_get_registry(display_);
        wl_registry_add_listener(registry_, &registry_listener, this);
        wl_display_roundtrip(display_);
        if (!seat_ || !manager_) return;
        // A data device is needed both to set the selection and to receive the offers the
        // compositor sends for it.
        device_ = zwlr_data_control_manager_v1_get_data_device(manager_, seat_);
        // It reads nothing: the offers the compositor introduces are kept only to be
        // let go at the end.
        static const zwlr_data_control_device_v1_listener device_listener{
            [](void* data, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer) {
                // The first callback receives data_offer; the other three (selection, finished,
                // primary_selection) ignore their events.
                static_cast<PasswordManager*>(data)->offers_.push_back(offer);
            },
            [](void*, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1*) {},
            [](void*, zwlr_data_control_device_v1*) {},
            [](void*, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1*) {}};
        zwlr_data_control_device_v1_add_listener(device_, &device_listener, this);
        source_ = zwlr_data_control_manager_v1_create_data_source(manager_);
        static const zwlr_data_control_source_v1_listener source_listener{
            [](void* data, zwlr_data_control_source_v1*, const char*, std::int32_t fd) {
                auto* m = static_cast<PasswordManager*>(data);
                [[maybe_unused]] auto n = ::write(fd, m->text_.data(), m->text_.size());
                ::close(fd);
            },
            [](void*, zwlr_data_control_source_v1*) {}};
        zwlr_data_control_source_v1_add_listener(source_, &source_listener, this);
        // The last name is the hint that holds_secret looks for. The first three make the text
        // readable as ordinary text as well.
        for (const char* t : {"text/plain;charset=utf-8", "text/plain", "UTF8_STRING", "x-kde-passwordManagerHint"})
            zwlr_data_control_source_v1_offer(source_, t);
        zwlr_data_control_device_v1_set_selection(device_, source_);
        // Flushes so that the selection reaches the compositor now, before the helper thread
        // starts running.
        wl_display_flush(display_);
        ok_ = true;
        // Serves requests until stop_ is set. Each round dispatches queued events, flushes
        // replies, then waits up to 20 ms for input. A dispatch error ends the thread. The short
        // poll bounds how long the destructor's join can wait.
        thread_ = std::thread([this] {
            pollfd p{wl_display_get_fd(display_), POLLIN, 0};
            while (!stop_) {
                wl_display_dispatch_pending(display_);
                wl_display_flush(display_);
                if (::poll(&p, 1, 20) > 0 && wl_display_dispatch(display_) < 0) return;
            }
        });
    }
    // The thread is joined first so that only one thread touches the connection afterwards. Child
    // proxies are destroyed before the registry and the display, and the display is disconnected
    // last.
    ~PasswordManager() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        // Offers read but not yet dispatched are proxies too; they go through the
        // listener before the connection closes.
        if (ok_) wl_display_roundtrip(display_);
        for (auto* offer : offers_) zwlr_data_control_offer_v1_destroy(offer);
        if (source_) zwlr_data_control_source_v1_destroy(source_);
        if (device_) zwlr_data_control_device_v1_destroy(device_);
        if (manager_) zwlr_data_control_manager_v1_destroy(manager_);
        if (seat_) wl_seat_destroy(seat_);
        if (registry_) wl_registry_destroy(registry_);
        if (display_) wl_display_disconnect(display_);
    }
    bool ok() const { return ok_; }

private:
    std::string text_;
    wl_display* display_ = nullptr;
    wl_registry* registry_ = nullptr;
    wl_seat* seat_ = nullptr;
    zwlr_data_control_manager_v1* manager_ = nullptr;
    zwlr_data_control_device_v1* device_ = nullptr;
    zwlr_data_control_source_v1* source_ = nullptr;
    std::vector<zwlr_data_control_offer_v1*> offers_;  // the helper thread's, then the destructor's
    std::atomic<bool> stop_{false};
    // Set only after the source has been made the selection and flushed.
    bool ok_ = false;
    std::thread thread_;
};

// The first half checks that the hint alone marks the selection as secret. The second half checks
// that the mark ends once another program copies ordinary text.
TEST_F(WaylandClipboardTest, PasswordManagerHintMarksTheSelectionAsSecret) {
    const auto before = cb->change_count();
    PasswordManager manager("secret");
    ASSERT_TRUE(manager.ok());
    ASSERT_TRUE(wait_change(before));
    EXPECT_EQ(cb->holds_secret().value(), true);
    EXPECT_EQ(run("wl-paste -n"), "secret");  // the owner does serve its text

    const auto secret_at = cb->change_count();
    TempFile g("ordinary");
    wl_copy("", g.path);
    ASSERT_TRUE(wait_change(secret_at));
    EXPECT_EQ(cb->holds_secret().value(), false);
    EXPECT_EQ(cb->read_text().value(), "ordinary");
}

// The clipboard thread on the Wayland clipboard, as the node runs it: another
// program's copy goes out as a clip and into the history; a password manager's copy
// goes nowhere; a peer's clip becomes the selection wl-paste reads, and is not read
// back as a copy of ours.
TEST_F(WaylandClipboardTest, ClipboardThreadMirrorsTheWaylandClipboard) {
    using core::message::Clip;
    using core::message::TextContent;
    namespace ev = base::event;
    // Copied before the clipboard thread starts. Whatever events that selection causes are drained
    // below, so the later checks see only what each step produces.
    TempFile first("before");
    wl_copy("", first.path);
    auto [events_tx, events_rx] = base::make_event_queue();
    auto outbound = base::make_outbound();
    auto session = outbound.subscribe();
    auto [sender, req_rx] = make_clipboard_queue();
    // Kept in an optional so the sender can be reset, which closes the queue and lets
    // run_clipboard_thread return.
    std::optional<ClipboardSender> req_tx(std::move(sender));
    auto history = std::make_shared<history::SharedHistory>();
    // The thread borrows cb.get(); the fixture keeps the clipboard alive until the test ends.
    auto done = std::async(std::launch::async, [&, rx = std::move(req_rx)]() mutable {
        run_clipboard_thread(cb.get(), ClipboardError(ClipboardErrorKind::Unavailable), std::move(rx),
                             context_of("desk", events_tx, outbound, history));
    });
    // Declared after `done`, so it is destroyed first on every exit, including a failed ASSERT.
    // The std::async future blocks in its destructor until the thread ends, and the thread ends
    // only once the sender is gone.
    struct Close {
        std::optional<ClipboardSender>& tx;
        ~Close() { tx.reset(); }
    } close{req_tx};
    auto next_event = [&](std::chrono::milliseconds within) -> std::optional<base::NodeEvent> {
        auto e = events_rx.receive_until(std::chrono::steady_clock::now() + within);
        if (!e) return std::nullopt;
        return *e;
    };
    // Drains until a full second passes with no event, then empties the outbound session too.
    while (next_event(1000ms)) {
    }
    while (session.try_receive()) {
    }

    {
        PasswordManager manager("hunter2");
        ASSERT_TRUE(manager.ok());
        // While the password manager holds the selection, nothing may be broadcast or sent within
        // a second.
        EXPECT_EQ(next_event(1000ms), std::nullopt);
        EXPECT_FALSE(session.try_receive());
    }

    TempFile f("copied elsewhere");
    wl_copy("", f.path);
    // The order matters: the broadcast event comes first, then the history update. The outbound
    // clip carries this node's device id "desk".
    EXPECT_EQ(next_event(3000ms), (base::NodeEvent{ev::ClipBroadcast{"text"}}));
    EXPECT_EQ(next_event(500ms), (base::NodeEvent{ev::HistoryUpdated{}}));
    auto sent = session.try_receive();
    ASSERT_TRUE(sent);
    EXPECT_EQ(std::get<Clip>(*sent), (Clip{"desk", TextContent{"copied elsewhere"}}));
    {
        auto h = history->lock();
        // Checks that the secret never entered the history, even after the selection changed.
        for (const auto& item : h->items) EXPECT_NE(item.content, (core::message::ClipContent{TextContent{"hunter2"}}));
    }

    // try_send must succeed at once; the queue is otherwise empty.
    ASSERT_TRUE(req_tx->try_send(apply_request(Clip{"peer", TextContent{"from the peer"}})));
    EXPECT_EQ(next_event(3000ms), (base::NodeEvent{ev::ClipApplied{"peer", "text"}}));
    EXPECT_EQ(next_event(500ms), (base::NodeEvent{ev::HistoryUpdated{}}));
    EXPECT_EQ(run("wl-paste -n"), "from the peer");
    EXPECT_EQ(next_event(800ms), std::nullopt);  // not read back as a local copy
    EXPECT_FALSE(session.try_receive());

    // Closing the queue must stop the thread within 5 s, or the test fails here instead of
    // hanging.
    req_tx.reset();
    ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
}

TEST(WaylandClipboardOpen, NoCompositorIsUnavailable) {
    // A display name for which no socket exists, so the connect step fails before any protocol is
    // checked.
    auto c = WaylandClipboard::open("wayland-mf-nothing-here");
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().kind(), ClipboardErrorKind::Unavailable);
    EXPECT_EQ(c.error().detail(), "no Wayland compositor could be reached");
}

// A compositor with a seat and no data control (tests/bare_compositor.c), started
// under its own limit in the same runtime folder, and stopped by pid.
class BareCompositor {
public:
    // Forks the bare compositor under timeout's 60 s limit, with its stdout going into a pipe. If
    // exec fails, the child exits with 127 and READY never comes.
    BareCompositor() {
        int out[2];
        if (::pipe(out) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(out[1], STDOUT_FILENO);
            ::close(out[0]);
            ::close(out[1]);
            ::execlp("timeout", "timeout", "-k", "2", "60", MF_BARE_COMPOSITOR, NAME, static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(out[1]);
        // At most 5 s for its READY.
        std::string got;
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        // Polls in 100 ms steps for up to 5 s. Reads are appended so that a READY line split
        // across reads is still found. EOF or a read error stops the wait early.
        while (got.find("READY\n") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            pollfd p{out[0], POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            char buf[64];
            const auto n = ::read(out[0], buf, sizeof buf);
            if (n <= 0) break;
            got.append(buf, static_cast<std::size_t>(n));
        }
        ::close(out[0]);
        // ready() stays false if READY never arrived within the deadline.
        ready_ = got.find("READY\n") != std::string::npos;
    }
    // Sends TERM to the forked pid and reaps it, so no zombie is left behind. If the fork failed,
    // pid_ stays -1 and the destructor does nothing.
    ~BareCompositor() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    bool ready() const { return ready_; }
    // Passed both as the compositor's argument and as the display name that clients connect to.
    static constexpr const char* NAME = "wayland-mf-bare";

private:
    pid_t pid_ = -1;
    bool ready_ = false;
};

// The connection succeeds here. It is the missing data-control global that makes open fail, and
// the error's detail names both protocols.
TEST(WaylandClipboardOpen, CompositorWithoutDataControlIsRefusedNamingTheProtocol) {
    BareCompositor bare;
    ASSERT_TRUE(bare.ready());
    auto c = WaylandClipboard::open(BareCompositor::NAME);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().kind(), ClipboardErrorKind::Unavailable);
    EXPECT_EQ(c.error().detail(),
              "the compositor offers no data-control protocol (neither ext_data_control_manager_v1 nor "
              "zwlr_data_control_manager_v1)");
}

// Which layer each backend asks for, on a compositor without data control and with
// no X server (this program's environment has no DISPLAY).
TEST(WaylandClipboardOpen, AutoLeavesACompositorWithoutDataControlForX11AndSaysWhy) {
    // The environment is changed for all three opens and WAYLAND_DISPLAY is restored before any
    // ASSERT runs, so a failure cannot skip the restore.
    BareCompositor bare;
    ASSERT_TRUE(bare.ready());
    const std::string saved = std::getenv("WAYLAND_DISPLAY") ? std::getenv("WAYLAND_DISPLAY") : "";
    ::setenv("WAYLAND_DISPLAY", BareCompositor::NAME, 1);
    ::unsetenv("DISPLAY");
    auto wayland = open_system_clipboard(Backend::Wayland);
    auto automatic = open_system_clipboard(Backend::Auto);
    auto x11 = open_system_clipboard(Backend::X11);
    ::setenv("WAYLAND_DISPLAY", saved.c_str(), 1);
    const std::string missing =
        "the compositor offers no data-control protocol (neither ext_data_control_manager_v1 nor "
        "zwlr_data_control_manager_v1)";
    ASSERT_FALSE(wayland);
    EXPECT_EQ(wayland.error().detail(), missing);
    ASSERT_FALSE(automatic);
    // Auto tries Wayland first, then X11, and joins both refusal reasons with "; ".
    EXPECT_EQ(automatic.error().detail(), missing + "; DISPLAY is not set");
    ASSERT_FALSE(x11);
    // The X11 backend alone reports only its own reason.
    EXPECT_EQ(x11.error().detail(), "DISPLAY is not set");
}

}  // namespace
}  // namespace desktop::clipboard
