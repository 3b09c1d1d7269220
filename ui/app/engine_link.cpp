#include "engine_link.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <cstdio>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "clipboard/memory_clipboard.hpp"
#include "clipboard/x11_clipboard.hpp"
#include "commands/dispatcher.hpp"
#include "commands/file_commands.hpp"
#include "crypto/crypto.hpp"
#include "node/control.hpp"
#include "node/engine.hpp"
#include "base/event.hpp"
#include "node/identity.hpp"
#include "base/offload.hpp"
#include "node/paused.hpp"
#include "transfer/file_io.hpp"
#include "transfer/receive.hpp"
#include "transfer/transfers.hpp"
#include "trust/trust_store.hpp"

namespace ui::app {

namespace {

namespace base = desktop::base;
namespace node = desktop::node;

constexpr int kRuntimeThreads = 3;
constexpr auto kStopWait = std::chrono::seconds(3);

[[noreturn]] void stop_start_up(const std::string& what, const std::string& cause) {
    std::fprintf(stderr, "%s: %s\n", what.c_str(), cause.c_str());
    std::fflush(stderr);
    std::_Exit(101);
}

// The engine's NodeEvent queue as the forwarder reads it.
class NodeEventSource final : public EventSource {
public:
    explicit NodeEventSource(base::EventReceiver rx) : rx_(std::move(rx)) {}
    std::optional<Json> next() override {
        for (;;) {
            auto ev = rx_.receive_blocking();
            if (!ev) return std::nullopt;
            Json j = Json::parse(base::to_json(*ev), nullptr, false);
            if (!j.is_discarded()) return j;
        }
    }

private:
    base::EventReceiver rx_;
};

// Puts a history item on the clipboard through the engine's clipboard thread.
class ControlClipboard final : public HistoryClipboard {
public:
    explicit ControlClipboard(const node::Control& control) : control_(control) {}
    bool write_and_confirm(std::uint64_t id, std::chrono::milliseconds) override {
        return commands::paste_to_clipboard(control_, id);
    }

private:
    const node::Control& control_;
};

// The dispatcher's view of the shell: the same parts the window uses.
class AppCommandShell final : public commands::Shell {
public:
    void attach(const ShellServices& s) { services_ = &s; }

    commands::Json device_info() override { return services_->info->to_json(); }
    tl::expected<void, std::string> update_preflight() override {
        auto r = ui::app::update_preflight(services_->preflight_input());
        if (!r) return tl::unexpected(r.error().message());
        return {};
    }
    commands::PasteResult clip_history_paste(const node::Control& control, std::uint64_t id) override {
        ControlClipboard clipboard(control);
        PasteResult r =
            ui::app::clip_history_paste(id, &clipboard, *services_->focus, *services_->desktop, *services_->paste);
        return commands::PasteResult{r.copied, r.pasted, r.needs_permission};
    }
    void hide_main() override { services_->desktop->hide_main(); }
    void reveal(const std::string& resolved_path) override { services_->desktop->reveal(resolved_path); }
    std::optional<std::string> take_pending_send() override { return services_->pending->take(); }

private:
    const ShellServices* services_ = nullptr;
};

class DispatcherCommands final : public EngineCommands {
public:
    explicit DispatcherCommands(commands::Dispatcher& d) : dispatcher_(d) {}
    bool dispatch(const Call& call, Reply& reply) override {
        commands::Reply r = [reply](commands::Answer a) { reply(std::move(a)); };
        return dispatcher_.dispatch(call, r);
    }

private:
    commands::Dispatcher& dispatcher_;
};

class Engine final : public LinkedEngine {
public:
    Engine(node::Control control, base::EventReceiver rx, DeviceInfo info)
        : control_(std::move(control)),
          dispatcher_(commands::Services{control_, &shell_, files_.get(), io_.get_executor()}),
          commands_(dispatcher_) {
        parts_.info = std::move(info);
        parts_.events = std::make_shared<NodeEventSource>(std::move(rx));
        parts_.commands = &commands_;
        parts_.attach = [this](const ShellServices& s) { shell_.attach(s); };
        parts_.start_run_loop = [this] { run(); };
    }

    EngineParts& parts() override { return parts_; }

    void stop() override {
        if (threads_.empty()) return;
        node::stop_node(control_);
        const auto deadline = std::chrono::steady_clock::now() + kStopWait;
        while (!ended_ && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // Jobs on the blocking and cipher pools hold work on io_ and resume their
        // tasks there: let them finish before the runtime stops under them.
        (void)base::wait_offload_idle(deadline);
        io_.stop();
        for (auto& t : threads_) t.join();
        threads_.clear();
    }

private:
    void run() {
        node::NodeOptions options;
        // The clipboard of the display the window is on; without one the engine runs
        // on an in-memory clipboard and syncs nothing of this desktop's.
        auto x11 = desktop::clipboard::X11Clipboard::open();
        if (x11) {
            options.clipboard = std::shared_ptr<desktop::clipboard::Clipboard>(std::move(*x11));
        } else {
            std::fprintf(stderr, "morrowfeld: no X11 clipboard: %s\n", x11.error().message().c_str());
            options.clipboard = std::make_shared<desktop::clipboard::MemoryClipboard>();
        }
        options.handle_signals = false;  // the window application owns SIGINT and SIGTERM
        options.transfers = desktop::transfer::transfer_hooks();
        asio::co_spawn(io_, node::run_node(control_.clone(), options), [this](std::exception_ptr) { ended_ = true; });
        for (int i = 0; i < kRuntimeThreads; ++i) threads_.emplace_back([this] { io_.run(); });
    }

    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
    node::Control control_;
    AppCommandShell shell_;
    std::unique_ptr<commands::FileCommands> files_ = commands::make_transfer_file_commands();
    commands::Dispatcher dispatcher_;
    DispatcherCommands commands_;
    EngineParts parts_;
    std::vector<std::thread> threads_;
    std::atomic<bool> ended_{false};
};

}  // namespace

std::unique_ptr<LinkedEngine> start_engine() {
    desktop::transfer::keep_chunk_buffers_in_heap();
    desktop::transfer::raise_open_file_limit();
    // 1. Identity, through the keychain (libsecret) with its 3-second bound.
    const auto dir = node::data_dir();
    auto resolved = node::resolve_identity(node::IdentitySources{dir, node::keychain_entry(), node::kKeychainWait});
    if (!resolved) stop_start_up("load identity", resolved.error().message());
    // 2. Trust store.
    auto trust = desktop::trust::load_trust_store(dir / desktop::trust::kTrustedFile);
    if (!trust) stop_start_up("open trust store", trust.error().message());
    // 3. DeviceInfo.
    const auto& pk = resolved->identity.public_key;
    DeviceInfo info{resolved->device_id, public_key_prefix(pk), probe_local_ip()};
    // 4-7. Event queue, receive preferences, folders, the transfer service.
    auto [events, rx] = base::make_event_queue();
    auto transfers = desktop::transfer::make_transfers(dir, desktop::transfer::default_save_dir(), events);
    // 8. Paused devices and Control.
    auto paused = node::load_paused(dir / node::PAUSED_FILE);
    node::Control control = node::make_control(resolved->device_id, std::move(resolved->identity), std::move(*trust),
                                               events, std::move(paused), transfers);
    events = {};  // Control and the transfer service hold the only senders
    return std::make_unique<Engine>(std::move(control), std::move(rx), std::move(info));
}

}  // namespace ui::app
