// The window application: the main window with the embedded page and its bridge,
// the tray, notifications, the history shortcut, paste-back, second starts, start
// at login and the updater service. Runs on the main thread (GTK's) until the
// tray's Quit item or a termination signal ends it.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "commands.hpp"
#include "events.hpp"
#include "single_instance.hpp"
#include "state.hpp"
#include "updater.hpp"

namespace ui::app {

// What the engine hands the shell. Until the engine is wired in, the program uses
// a stand-in whose queue stays silent and which has no commands of its own.
struct EngineParts {
    DeviceInfo info;
    // Drained by the event forwarder on a thread of its own, started before the run loop.
    std::shared_ptr<EventSource> events;
    EngineCommands* commands = nullptr;
    HistoryClipboard* clipboard = nullptr;
    // Started once by the set-up step, after the forwarder; may be empty.
    std::function<void()> start_run_loop;
    // Called once on the UI thread, before the page loads, with the shell's parts
    // (device facts, window, focus, paste, pending send) that the engine's command
    // dispatcher answers the shell's commands with. They live until the process ends.
    std::function<void(const ShellServices&)> attach;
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
int run_shell(ShellOptions options, EngineParts& engine);

}  // namespace ui::app
