// The window application: the main window with the embedded page and its bridge,
// the tray, notifications, the history shortcut, paste-back, second starts, start
// at login and the updater service. Runs on the main thread (GTK's) until the
// tray's Quit item or a termination signal ends it.
#pragma once

#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "commands/dispatcher.hpp"
#include "events.hpp"
#include "single_instance.hpp"
#include "state.hpp"
#include "updater.hpp"

namespace ui::app {

using commands::Answer;
using commands::Call;
using commands::Reply;

// The window application as the command dispatcher's shell: device facts, the
// window, the file manager, the pending `--send` path, the update pre-flight and
// paste-back. Its methods run on the UI thread, where the page's calls arrive.
class DesktopShell : public commands::Shell {
public:
    // Paste-back after the history item's clipboard write was confirmed (`copied`)
    // or not; `clip_history_paste` is the engine's write followed by this.
    virtual commands::PasteResult paste_copied(bool copied) = 0;
};

// Where a page call that is not a shell service goes: answered exactly once,
// unknown names with "Command {} not found".
using CommandHandler = std::function<void(const Call&, Reply)>;

// What the engine hands the shell.
struct EngineParts {
    DeviceInfo info;
    // The clipboard layer the engine syncs ("Wayland (…)", "X11", "none (…)"); get_info
    // answers it as `clipboard` after the DeviceInfo members, when not empty.
    std::string clipboard_layer;
    // Drained by the event forwarder on a thread of its own, started before the run loop.
    std::shared_ptr<EventSource> events;
    // Called once on the UI thread, before any page call is handled, with the shell,
    // which lives until the process ends: the engine's dispatcher with the shell
    // plugged in.
    std::function<CommandHandler(DesktopShell&)> connect;
    // Started once by the set-up step, after the forwarder; may be empty.
    std::function<void()> start_run_loop;
};

struct ShellOptions {
    std::vector<std::string> args;  // this launch's arguments, the program's path first
    std::unique_ptr<InstanceServer> instance;  // the single-instance listener (may be none)
    UpdaterSettings updater = built_in_updater_settings();
    // The executable an update replaces; empty for the running one.
    std::string install_target;
    bool autostart = true;          // write the login entry when installed
    // Announces what the shell does on standard output for the desktop tests
    // ("READY", "HIDDEN", ...). Off in normal runs.
    bool trace = false;
};

// Builds the application and runs its event loop. Returns the exit status: 0 after
// Quit, 101 when the window application cannot be built ("error while running
// Morrowfeld").
//
// The window and its page come up at once while `engine` is still being made on
// another thread (start-up's engine steps, which may wait for the keychain). When
// it is ready, the UI thread plugs it in and runs the set-up step (login entry,
// shortcut, tray, forwarder, run loop, second starts, quit on signals); page calls
// that came before wait for it. The parts live until the process ends.
int run_shell(ShellOptions options, std::shared_future<EngineParts*> engine);
int run_shell(ShellOptions options, EngineParts& engine);

}  // namespace ui::app
