// The single command dispatcher of the page's named commands: the 23 names in
// their fixed order, argument extraction with the bridge's rejection texts, and
// the results as JSON. The desktop program and the headless node share it; each
// plugs in its own `Shell` for the commands that need a window, a file manager or
// the shell's own state.
//
// Threads: synchronous commands run on the caller's thread and answer before
// `dispatch` returns. `join_pairing` and `add_peer_manual` run as tasks on the
// runtime given in `Services` and answer from one of its threads, later. Every
// handled call is answered exactly once.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include <asio/any_io_executor.hpp>
#include <tl/expected.hpp>

#include "commands/arguments.hpp"
#include "node/control.hpp"

namespace ui::commands {

// The answer of `clip_history_paste`; JSON members in this order.
struct PasteResult {
    bool copied = false;
    bool pasted = false;
    bool needs_permission = false;
    bool operator==(const PasteResult&) const = default;
    Json to_json() const;
};

// What only the shell can answer. The dispatcher has already taken every argument
// (and resolved `reveal_file`'s path) when these are called, on the caller's thread.
class Shell {
public:
    virtual ~Shell() = default;
    // The `DeviceInfo` object: device_id, public_key, local_ip, version.
    virtual Json device_info() = 0;
    // Null on success, else the pre-flight's error text.
    virtual tl::expected<void, std::string> update_preflight() = 0;
    // Puts history item `id` on the clipboard (see `paste_to_clipboard`) and, where
    // the desktop allows, pastes it into the application that was in front.
    virtual PasteResult clip_history_paste(const desktop::node::Control& control, std::uint64_t id) = 0;
    // Hides the window labelled main, if there is one; the outcome is ignored.
    virtual void hide_main() = 0;
    // Shows `resolved_path` (absolute, links resolved) selected in the file manager.
    virtual void reveal(const std::string& resolved_path) = 0;
    // The `--send` path of this launch, once; none afterwards.
    virtual std::optional<std::string> take_pending_send() = 0;
};

// The managed state and services. Missing pieces make the commands that need them
// reject with a "not managed" text, which only a mis-assembled program shows.
struct Services {
    std::optional<desktop::node::Control> control;
    Shell* shell = nullptr;         // also holds `info`, `focus` and `state`
    asio::any_io_executor runtime;  // where the two asynchronous commands run
};

// The first step of every paste: history item `id` written to the clipboard by the
// clipboard thread and confirmed within one second.
bool paste_to_clipboard(const desktop::node::Control& control, std::uint64_t id);

class Dispatcher {
public:
    explicit Dispatcher(Services services);

    // False when `call.name` is none of the 23 names: the call is declined and
    // `reply` is left untouched. Otherwise `reply` is called exactly once, before
    // this returns or (for the asynchronous commands) later on the runtime.
    bool dispatch(const Call& call, Reply& reply);

    // `dispatch`, answering a declined call with "Command {} not found".
    void invoke(const Call& call, Reply reply);

    // The names in the order they are compared.
    static std::span<const char* const> names();

private:
    Services services_;
};

}  // namespace ui::commands
