// morrowfeld-node: one device without a window, driven over its standard streams.
//
// Threads: the main thread does start-up and then waits for the quit request; a
// few runtime threads run the engine (run loop, sessions, the two asynchronous
// pairing commands); the stdin thread reads requests and runs the synchronous
// commands; the event thread turns every engine event into a line as it arrives.
// The engine's own clipboard thread is started by the run loop.
#include <algorithm>
#include <sodium.h>
#include <fcntl.h>
#include <unistd.h>

#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <asio/signal_set.hpp>

#include "clipboard/memory_clipboard.hpp"
#include "clipboard/system_clipboard.hpp"
#include "commands/dispatcher.hpp"
#include "crypto/crypto.hpp"
#include "driver.hpp"
#include "node/identity.hpp"
#include "node/runtime.hpp"
#include "node_shell.hpp"
#include "options.hpp"

namespace {

namespace base = desktop::base;
namespace node = desktop::node;
using namespace ui::headless;

constexpr int STDIN_PIPE_SIZE = 1 << 20;

void log(const std::string& text) { std::fprintf(stderr, "morrowfeld-node: %s\n", text.c_str()); }

// Set once by whichever comes first: the quit request, the end of stdin, a signal.
class QuitLatch {
public:
    void trigger(const char* why) {
        std::lock_guard lock(mutex_);
        if (!why_) why_ = why;
        cv_.notify_all();
    }
    const char* wait() {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return why_ != nullptr; });
        return why_;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    const char* why_ = nullptr;
};

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    auto options = parse_options(args);
    if (!options) {
        std::fprintf(stderr, "morrowfeld-node: %s\n%s", options.error().c_str(), USAGE);
        return 2;
    }
    if (options->help) {
        std::fputs(USAGE, stdout);
        return 0;
    }
    std::signal(SIGPIPE, SIG_IGN);
    if (sodium_init() < 0)
        node::exit_on_start_error(node::StartError(node::StartStep::LoadIdentity, "the random source is not available"));

    // The clipboard the engine will own, before anything is started: a layer that
    // cannot be had ends the program at once.
    std::shared_ptr<desktop::clipboard::Clipboard> clipboard;
    std::shared_ptr<desktop::clipboard::MemoryClipboard> memory;
    if (options->pasteboard == PasteboardMode::Memory) {
        memory = std::make_shared<desktop::clipboard::MemoryClipboard>();
        clipboard = memory;
    } else {
        using desktop::clipboard::Backend;
        const Backend backend = options->pasteboard == PasteboardMode::X11       ? Backend::X11
                                : options->pasteboard == PasteboardMode::Wayland ? Backend::Wayland
                                                                                 : Backend::Auto;
        auto opened = desktop::clipboard::open_system_clipboard(backend);
        if (!opened) {
            const char* which = backend == Backend::X11 ? "X11" : backend == Backend::Wayland ? "Wayland" : "system";
            log(std::string("no ") + which + " clipboard: " + opened.error().detail());
            return 1;
        }
        if (!opened->wayland_refused.empty()) log("not the Wayland clipboard: " + opened->wayland_refused);
        log("clipboard layer: " + opened->layer);
        clipboard = std::shared_ptr<desktop::clipboard::Clipboard>(std::move(opened->clipboard));
    }

    // Identity (with the secret store the flag names; none: identity.key alone),
    // trust store, transfer service, paused devices and Control.
    node::StartOptions start;
    if (options->secret_store == SecretStoreMode::Libsecret) start.keychain = node::keychain_entry();
    start.save_dir = save_dir();
    auto started = node::Runtime::start(std::move(start));
    if (!started) node::exit_on_start_error(started.error());
    node::Runtime& runtime = **started;
    const node::Control& control = runtime.control();
    const auto& dir = runtime.data_dir();

    // What get_info answers.
    const auto& public_key = control.identity->public_key;
    DeviceInfo info{control.device_id, core::crypto::to_hex(core::crypto::ByteView(public_key.data(), 8)),
                    probe_local_ip()};

    // The pending send.
    NodeShell shell(info, options->send);
    log("device " + info.device_id + ", key " + info.public_key + ", port " + std::to_string(node::listen_port()) +
        ", data " + dir.string() + ", discovery " +
        (options->discovery == DiscoveryMode::Avahi ? "avahi" : "none"));

    Output out(stdout);
    QuitLatch quit;

    // Every event as one line, as soon as it is queued; ends when the queue closes.
    std::thread([rx = runtime.take_events(), &out] {
        for (;;) {
            auto ev = rx.receive_blocking();
            if (!ev) return;
            out.event(base::to_json(*ev));
        }
    }).detach();

    ui::commands::Dispatcher dispatcher(
        ui::commands::Services{control, &shell, runtime.executor()});

    asio::signal_set signals(runtime.executor(), SIGINT, SIGTERM);
    signals.async_wait([&](const std::error_code& ec, int) {
        if (!ec) quit.trigger("signal");
    });

    node::NodeOptions node_options;
    node_options.discovery = options->discovery == DiscoveryMode::Avahi;
    node_options.clipboard = clipboard;
    node_options.handle_signals = false;  // this program owns SIGINT and SIGTERM
    if (options->ping_interval) {
        node_options.limits.link.ping_interval = *options->ping_interval;
        node_options.limits.link.dead_after = 4 * *options->ping_interval;
    }
    if (options->redial_interval) {
        node_options.limits.link.redial_fast = *options->redial_interval;
        node_options.limits.link.redial_first = std::max(*options->redial_interval / 10, std::chrono::milliseconds(10));
        node_options.limits.link.unreachable_after = 40 * *options->redial_interval;
    }
    runtime.run(node_options,
                [](std::exception_ptr e) { log(e ? "the run loop ended with an exception" : "the run loop ended"); });

    Driver driver(
        out, [&](const ui::commands::Call& call, ui::commands::Reply reply) { dispatcher.invoke(call, std::move(reply)); },
        memory.get(), [&] { quit.trigger("quit"); });
    // Blocked in a read for as long as stdin stays open, so it is never joined.
    std::thread([&] {
        // A pipe holds 64 KiB by default, so a picture's line came in hundreds of
        // hand-overs between the writer and this thread; a larger pipe takes fewer.
        (void)::fcntl(STDIN_FILENO, F_SETPIPE_SZ, STDIN_PIPE_SIZE);
        LineReader lines(STDIN_FILENO);
        while (auto line = lines.next()) driver.handle_line(*line);
        quit.trigger("end of input");
    }).detach();

    log(std::string("stopping: ") + quit.wait());
    if (!runtime.stop()) log("pool jobs still running at exit");
    signals.cancel();
    std::fflush(stdout);
    std::fflush(stderr);
    // The stdin, event and clipboard threads are detached and may still be blocked
    // in reads; ending the process here avoids tearing down state under them.
    std::_Exit(0);
}
