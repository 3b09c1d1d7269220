// morrowfeld-node: one device without a window, driven over its standard streams.
//
// Threads: the main thread does start-up and then waits for the quit request; a
// few runtime threads run the engine (run loop, sessions, the two asynchronous
// pairing commands); the stdin thread reads requests and runs the synchronous
// commands; the event thread turns every engine event into a line as it arrives.
// The engine's own clipboard thread is started by the run loop.
#include <sodium.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>

#include "clipboard/memory_clipboard.hpp"
#include "clipboard/x11_clipboard.hpp"
#include "commands/dispatcher.hpp"
#include "commands/file_commands.hpp"
#include "crypto/crypto.hpp"
#include "driver.hpp"
#include "node/control.hpp"
#include "node/engine.hpp"
#include "base/event.hpp"
#include "node/identity.hpp"
#include "base/offload.hpp"
#include "node/paused.hpp"
#include "node_shell.hpp"
#include "transfer/file_io.hpp"
#include "options.hpp"
#include "secret_store/secret_store.hpp"
#include "transfer/receive.hpp"
#include "transfer/transfers.hpp"
#include "trust/trust_store.hpp"

namespace {

namespace base = desktop::base;
namespace node = desktop::node;
using namespace ui::headless;

constexpr int kRuntimeThreads = 3;
constexpr auto kStopWait = std::chrono::seconds(5);

void log(const std::string& text) { std::fprintf(stderr, "morrowfeld-node: %s\n", text.c_str()); }

[[noreturn]] void stop_start_up(const std::string& what, const std::string& cause) {
    std::fprintf(stderr, "%s: %s\n", what.c_str(), cause.c_str());
    std::_Exit(101);
}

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
    // Requests are read through std::cin alone; tied to C stdio, it took a lock and a
    // call per character, seconds for one request that carries a picture.
    std::ios::sync_with_stdio(false);
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    auto options = parse_options(args);
    if (!options) {
        std::fprintf(stderr, "morrowfeld-node: %s\n%s", options.error().c_str(), kUsage);
        return 2;
    }
    if (options->help) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    std::signal(SIGPIPE, SIG_IGN);
    desktop::transfer::keep_chunk_buffers_in_heap();
    desktop::transfer::raise_open_file_limit();
    if (sodium_init() < 0) stop_start_up("load identity", "the random source is not available");

    // 1. Identity, with the secret store the flag names (none: identity.key alone).
    const auto dir = node::data_dir();
    std::shared_ptr<desktop::secret_store::SecretStore> store;
    if (options->secret_store == SecretStoreMode::Libsecret) store = node::keychain_entry();
    auto resolved = node::resolve_identity(node::IdentitySources{dir, store, node::kKeychainWait});
    if (!resolved) stop_start_up("load identity", resolved.error().message());

    // 2. Trust store.
    auto trust = desktop::trust::load_trust_store(dir / desktop::trust::kTrustedFile);
    if (!trust) stop_start_up("open trust store", trust.error().message());

    // 3. What get_info answers.
    const auto& public_key = resolved->identity.public_key;
    DeviceInfo info{resolved->device_id,
                    core::crypto::to_hex(core::crypto::ByteView(public_key.data(), 8)), probe_local_ip()};

    // 4-7. Events, receive preferences, folders and the transfer service.
    auto [events, event_rx] = base::make_event_queue();
    auto transfers = desktop::transfer::make_transfers(dir, save_dir(), events);

    // 8. The paused devices and Control.
    auto paused = node::load_paused(dir / node::PAUSED_FILE);
    node::Control control = node::make_control(resolved->device_id, std::move(resolved->identity), std::move(*trust),
                                               events, std::move(paused), transfers);
    events = {};  // Control and the transfer service hold the only senders

    // 9. The pending send, and the clipboard the engine will own.
    NodeShell shell(info, options->send);
    std::shared_ptr<desktop::clipboard::Clipboard> clipboard;
    std::shared_ptr<desktop::clipboard::MemoryClipboard> memory;
    if (options->pasteboard == PasteboardMode::Memory) {
        memory = std::make_shared<desktop::clipboard::MemoryClipboard>();
        clipboard = memory;
    } else {
        auto x11 = desktop::clipboard::X11Clipboard::open();
        if (!x11) {
            log("no X11 clipboard: " + x11.error().message());
            return 1;
        }
        clipboard = std::shared_ptr<desktop::clipboard::Clipboard>(std::move(*x11));
    }

    log("device " + info.device_id + ", key " + info.public_key + ", port " + std::to_string(node::listen_port()) +
        ", data " + dir.string() + ", discovery " +
        (options->discovery == DiscoveryMode::Avahi ? "avahi" : "none"));

    Output out(stdout);
    QuitLatch quit;

    // Every event as one line, as soon as it is queued; ends when the queue closes.
    std::thread([rx = std::move(event_rx), &out] {
        for (;;) {
            auto ev = rx.receive_blocking();
            if (!ev) return;
            out.event(base::to_json(*ev));
        }
    }).detach();

    asio::io_context io;
    auto work = asio::make_work_guard(io);
    auto file_commands = ui::commands::make_transfer_file_commands();
    ui::commands::Dispatcher dispatcher(
        ui::commands::Services{control, &shell, file_commands.get(), io.get_executor()});

    std::atomic<bool> run_loop_ended{false};
    node::NodeOptions node_options;
    node_options.discovery = options->discovery == DiscoveryMode::Avahi;
    node_options.clipboard = clipboard;
    node_options.handle_signals = false;  // this program owns SIGINT and SIGTERM
    node_options.transfers = desktop::transfer::transfer_hooks();
    asio::co_spawn(io, node::run_node(control.clone(), node_options), [&](std::exception_ptr e) {
        run_loop_ended = true;
        log(e ? "the run loop ended with an exception" : "the run loop ended");
    });

    asio::signal_set signals(io, SIGINT, SIGTERM);
    signals.async_wait([&](const std::error_code& ec, int) {
        if (!ec) quit.trigger("signal");
    });

    std::vector<std::thread> runtime;
    for (int i = 0; i < kRuntimeThreads; ++i) runtime.emplace_back([&io] { io.run(); });

    Driver driver(
        out, [&](const ui::commands::Call& call, ui::commands::Reply reply) { dispatcher.invoke(call, std::move(reply)); },
        memory.get(), [&] { quit.trigger("quit"); });
    // Blocked in a read for as long as stdin stays open, so it is never joined.
    std::thread([&] {
        std::string line;
        while (std::getline(std::cin, line)) driver.handle_line(line);
        quit.trigger("end of input");
    }).detach();

    log(std::string("stopping: ") + quit.wait());
    node::stop_node(control);
    const auto deadline = std::chrono::steady_clock::now() + kStopWait;
    while (!run_loop_ended && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Jobs on the blocking and cipher pools hold work on `io` and resume their
    // tasks there: let them finish before the runtime stops under them.
    if (!base::wait_offload_idle(deadline)) log("pool jobs still running at exit");
    signals.cancel();
    io.stop();
    for (auto& t : runtime) t.join();
    std::fflush(stdout);
    std::fflush(stderr);
    // The stdin, event and clipboard threads are detached and may still be blocked
    // in reads; ending the process here avoids tearing down state under them.
    std::_Exit(0);
}
