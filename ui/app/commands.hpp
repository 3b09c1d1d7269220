// The page's named commands. The shell answers its own (device facts, window,
// file manager, the pending `--send` path, the update pre-flight and the paste
// into the previous window) and hands every other name to the engine's dispatcher.
// Commands run on the thread that delivered the call (the UI thread); a reply may
// be given later from another thread, and is given exactly once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <tl/expected.hpp>

#include "commands/arguments.hpp"
#include "events.hpp"
#include "preflight.hpp"
#include "state.hpp"

namespace ui::app {

// A command's answer: its JSON result, or the error text the page's promise
// rejects with.
using Answer = tl::expected<Json, std::string>;
using Reply = std::function<void(Answer)>;

// The same call the engine's dispatcher takes; the bridge never sends a byte body.
using Call = commands::Call;

// The engine's side of the command interface. Returns false when it does not know
// `call.name` (then `reply` is untouched).
class EngineCommands {
public:
    virtual ~EngineCommands() = default;
    virtual bool dispatch(const Call& call, Reply& reply) = 0;
};

// What the shell commands need of the desktop; the UI provides it.
class Desktop {
public:
    virtual ~Desktop() = default;
    virtual void hide_main() = 0;
    // Shows `resolved_path` selected in the file manager; failures are ignored.
    virtual void reveal(const std::string& resolved_path) = 0;
};

// The clipboard side of paste-back: puts history item `id` on the clipboard and
// waits at most `timeout` for the write to be confirmed.
class HistoryClipboard {
public:
    virtual ~HistoryClipboard() = default;
    virtual bool write_and_confirm(std::uint64_t id, std::chrono::milliseconds timeout) = 0;
};

// The keyboard side of paste-back on X11.
class PasteTarget {
public:
    virtual ~PasteTarget() = default;
    // False when synthetic key events cannot be posted (no XTest).
    virtual bool can_post_keys() = 0;
    // Brings `window` back to the front, waits for it (25 × 10 ms, then 80 ms more)
    // and posts Ctrl+V; with no window posts at once. Runs on its own thread.
    virtual void paste_into(std::optional<unsigned long> window) = 0;
};

struct PasteResult {
    bool copied = false;
    bool pasted = false;
    bool needs_permission = false;
    Json to_json() const;
};

PasteResult clip_history_paste(std::uint64_t id, HistoryClipboard* clipboard, FocusState& focus, Desktop& desktop,
                               PasteTarget& target);

// Arguments are read, and rejected with the page's texts, as the engine's
// dispatcher reads them.
using commands::invalid_args;
using commands::string_arg;
using commands::u64_arg;

struct ShellServices {
    const DeviceInfo* info = nullptr;
    PendingSend* pending = nullptr;
    FocusState* focus = nullptr;
    Desktop* desktop = nullptr;
    PasteTarget* paste = nullptr;
    HistoryClipboard* clipboard = nullptr;  // none until the engine runs
    EngineCommands* engine = nullptr;       // none until the engine runs
    std::function<PreflightInput()> preflight_input = preflight_input_for_this_process;
};

// The single dispatcher the bridge hands every `invoke` to. Unknown names reject
// with "Command {} not found".
void dispatch_command(const ShellServices& services, const Call& call, Reply reply);

}  // namespace ui::app
