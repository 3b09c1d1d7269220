#include "engine_link.hpp"

#include <cstdio>
#include <memory>
#include <optional>

#include "clipboard/memory_clipboard.hpp"
#include "clipboard/system_clipboard.hpp"
#include "commands/dispatcher.hpp"
#include "node/control.hpp"
#include "node/engine.hpp"
#include "node/identity.hpp"
#include "node/runtime.hpp"
#include "transfer/transfers.hpp"

namespace ui::app {

namespace {

namespace node = desktop::node;

class Engine final : public LinkedEngine {
public:
    explicit Engine(std::unique_ptr<node::Runtime> runtime) : runtime_(std::move(runtime)) {
        const node::Control& control = runtime_->control();
        parts_.info = DeviceInfo{control.device_id, public_key_prefix(control.identity->public_key), probe_local_ip()};
        open_clipboard();
        parts_.clipboard_layer = clipboard_layer_;
        parts_.events = std::make_shared<EngineEventSource>(runtime_->take_events());
        parts_.connect = [this](DesktopShell& shell) -> CommandHandler {
            dispatcher_.emplace(commands::Services{runtime_->control(), &shell, runtime_->executor()});
            return [this](const Call& call, Reply reply) { dispatcher_->invoke(call, std::move(reply)); };
        };
        parts_.start_run_loop = [this] { run(); };
    }

    EngineParts& parts() override { return parts_; }

    void stop() override { (void)runtime_->stop(); }

private:
    // The clipboard of the session the program runs in: Wayland data control where
    // the compositor offers it, else X11 (on GNOME through XWayland, which bridges
    // the clipboard without focus); without either the engine runs on an in-memory
    // clipboard and syncs nothing of this desktop's.
    void open_clipboard() {
        auto opened = desktop::clipboard::open_system_clipboard(desktop::clipboard::Backend::Auto);
        if (opened) {
            if (!opened->wayland_refused.empty())
                std::fprintf(stderr, "morrowfeld: not the Wayland clipboard: %s\n", opened->wayland_refused.c_str());
            clipboard_ = std::shared_ptr<desktop::clipboard::Clipboard>(std::move(opened->clipboard));
            clipboard_layer_ = opened->layer;
        } else {
            std::fprintf(stderr, "morrowfeld: no system clipboard: %s\n", opened.error().detail().c_str());
            clipboard_ = std::make_shared<desktop::clipboard::MemoryClipboard>();
            clipboard_layer_ = "none (" + opened.error().detail() + ")";
        }
        std::fprintf(stderr, "morrowfeld: clipboard layer: %s\n", clipboard_layer_.c_str());
    }

    void run() {
        node::NodeOptions options;
        options.clipboard = clipboard_;
        options.handle_signals = false;  // the window application owns SIGINT and SIGTERM
        runtime_->run(std::move(options));
    }

    std::unique_ptr<node::Runtime> runtime_;
    std::shared_ptr<desktop::clipboard::Clipboard> clipboard_;
    std::string clipboard_layer_;
    std::optional<commands::Dispatcher> dispatcher_;  // made once the shell exists
    EngineParts parts_;
};

}  // namespace

std::unique_ptr<LinkedEngine> start_engine() {
    // Identity through the keychain (libsecret), trust store, transfer service,
    // paused devices and Control.
    auto runtime = node::Runtime::start(node::StartOptions{node::keychain_entry(), desktop::transfer::default_save_dir()});
    if (!runtime) node::exit_on_start_error(runtime.error());
    return std::make_unique<Engine>(std::move(*runtime));
}

}  // namespace ui::app
