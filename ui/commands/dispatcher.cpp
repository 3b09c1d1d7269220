/*
 * Answers the page's named commands. dispatch finds the name's row in NAMES and switches on its
 * position. A Params object pulls services and arguments in the order each case asks for them and
 * answers the first one that cannot be produced. Synchronous cases answer through the caller's
 * Reply before returning. join_pairing and add_peer_manual move that Reply into a shared OnceReply
 * and run a coroutine on the runtime, which answers later. Every path through a handled name
 * answers exactly once.
 */
#include "commands/dispatcher.hpp"

#include <climits>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <utility>

#include <asio/co_spawn.hpp>

#include "clipboard/clipboard_thread.hpp"
#include "history/history.hpp"
#include "node/engine.hpp"
#include "node/peer_directory.hpp"
#include "node/trust_sync.hpp"
#include "base/text.hpp"
#include "transfer/receive.hpp"
#include "transfer/send.hpp"
#include "transfer/transfers.hpp"

namespace ui::commands {

using desktop::node::Control;

Json PasteResult::to_json() const {
    Json j = Json::object();
    j["copied"] = copied;
    j["pasted"] = pasted;
    j["needs_permission"] = needs_permission;
    return j;
}

// Needs a Control whose history and clipboard_tx are both set, since both are dereferenced.
bool paste_to_clipboard(const Control& control, std::uint64_t id) {
    return desktop::clipboard::clip_history_paste_step(*control.history, *control.clipboard_tx, id);
}

namespace {

// A name's position plus one is its case label in dispatch, so inserting or reordering names
// changes which body runs for every later name.
constexpr const char* NAMES[] = {
    "get_info",          "get_peers",        "host_pairing",       "cancel_pairing",    "join_pairing",
    "add_peer_manual",   "connect_peer",     "disconnect_peer",    "clear_trust",       "update_preflight",
    "clip_history",      "clip_history_copy", "clip_history_clear", "clip_history_paste", "hide_main",
    "send_file",         "accept_file",      "decline_file",       "cancel_transfer",   "set_receive_mode",
    "get_receive_mode",  "reveal_file",      "take_pending_send",
};

std::string not_managed(const char* parameter, const std::string& command) {
    // For example ("control", "get_peers") gives "state `control` of command `get_peers` is not
    // managed".
    return std::string("state `") + parameter + "` of command `" + command + "` is not managed";
}

// One answer channel used exactly once. An asynchronous call whose task is dropped
// before it answers (the runtime stopped) still gets a rejection, from the
// destructor.
class OnceReply {
public:
    explicit OnceReply(Reply reply) : reply_(std::move(reply)) {}
    OnceReply(const OnceReply&) = delete;
    OnceReply& operator=(const OnceReply&) = delete;
    // Does nothing when answer already ran, so only an unanswered call gets this rejection.
    ~OnceReply() { answer(tl::unexpected(std::string("the command ended before it answered"))); }

    // The Reply is taken under the lock and called outside it. A reply that calls answer again
    // therefore returns at the empty check instead of relocking a non-recursive mutex, and a
    // second caller finds reply_ empty.
    void answer(Answer a) {
        Reply r;
        {
            std::lock_guard lock(mutex_);
            if (!reply_) return;
            r = std::move(reply_);
            reply_ = nullptr;
        }
        r(std::move(a));
    }

private:
    std::mutex mutex_;
    Reply reply_;
};

// Parameters of one call, taken in the table's order; the first that cannot be
// produced answers the call and stops the body.
class Params {
public:
    // Holds references only, so a Params must not outlive the services, call or reply it was
    // given.
    Params(const Services& s, const Call& call, Reply& reply) : s_(s), call_(call), reply_(reply) {}

    const Control* control() {
        if (failed_) return nullptr;
        // The comma expression answers the call and then returns null. Once failed_ is set, every
        // later getter returns empty without answering again, so the page sees only the first
        // error.
        if (!s_.control) return fail(not_managed("control", call_.name)), nullptr;
        return &*s_.control;
    }
    Shell* shell(const char* parameter) {
        if (failed_) return nullptr;
        // parameter is just the name used in the rejection text; every one of them is served by
        // the same Shell.
        if (!s_.shell) return fail(not_managed(parameter, call_.name)), nullptr;
        return s_.shell;
    }
    std::optional<std::string> string(const char* key) {
        if (failed_) return std::nullopt;
        auto v = string_arg(call_, key);
        if (!v) return fail(v.error()), std::nullopt;
        return std::move(*v);
    }
    std::optional<std::vector<std::string>> strings(const char* key) {
        if (failed_) return std::nullopt;
        auto v = string_list_arg(call_, key);
        if (!v) return fail(v.error()), std::nullopt;
        return std::move(*v);
    }
    std::optional<std::uint64_t> u64(const char* key) {
        if (failed_) return std::nullopt;
        auto v = u64_arg(call_, key);
        if (!v) return fail(v.error()), std::nullopt;
        return *v;
    }
    bool ok() const { return !failed_; }

private:
    void fail(std::string text) {
        failed_ = true;
        reply_(tl::unexpected(std::move(text)));
    }

    const Services& s_;
    const Call& call_;
    Reply& reply_;
    bool failed_ = false;
};

Json peers_json(const Control& control) {
    Json out = Json::array();
    // Each peer becomes a two-element array, e.g. [["beta","offline"]].
    for (auto& [id, status] : desktop::node::get_peers(control)) out.push_back(Json::array({id, status}));
    return out;
}

Json history_json(const Control& control) {
    Json out = Json::array();
    for (const auto& dto : desktop::history::clip_history(*control.history)) {
        Json j;
        // to_json fills an ordered_json, so each row keeps its member order.
        to_json(j, dto);
        out.push_back(std::move(j));
    }
    return out;
}

// Every file a `send_file` of several started: [{"transferId", "name"}, …].
Answer started_json(const tl::expected<std::vector<desktop::transfer::StartedSend>, desktop::transfer::TransferError>& r) {
    // Failure becomes the error's message text, and success becomes an array with one {transferId,
    // name} object per file.
    if (!r) return tl::unexpected(r.error().message());
    Json out = Json::array();
    for (const auto& s : *r) out.push_back(Json{{"transferId", s.transfer_id}, {"name", s.name}});
    return out;
}

bool is_folder(const std::string& path) {
    std::error_code ec;
    // The error_code overload makes a missing or unreadable path count as not a folder instead of
    // throwing, so send_file is the one that reports it.
    return std::filesystem::is_directory(path, ec);
}

tl::expected<std::string, std::string> resolve_real_path(const std::string& path) {
    char resolved[PATH_MAX];
    // realpath resolves links, "." and ".." and needs a PATH_MAX buffer. A path that does not
    // exist fails with the OS text, such as "No such file or directory (os error 2)".
    if (!::realpath(path.c_str(), resolved)) return tl::unexpected(desktop::base::os_error_text(errno));
    return std::string(resolved);
}

// The body of an asynchronous command: it takes its own parameters inside the
// task, so an argument error is answered from there too.
asio::awaitable<void> run_pairing_command(Services services, Call call, std::shared_ptr<OnceReply> once) {
    // services and call are taken by value so they outlive the caller's objects across suspension.
    // forward sends Params's rejections through the one-shot channel.
    Reply forward = [once](Answer a) { once->answer(std::move(a)); };
    Params p(services, call, forward);
    // With no control, this answers and the string getters below do nothing, so p.ok() ends the
    // task before control is dereferenced.
    const Control* control = p.control();
    if (call.name == "join_pairing") {
        auto device_id = p.string("deviceId");
        auto pin = p.string("pin");
        if (!p.ok()) co_return;
        auto r = co_await desktop::node::join_pairing(control->clone(), std::move(*device_id), std::move(*pin));
        once->answer(r ? Answer(Json(nullptr)) : Answer(tl::unexpected(r.error().message())));
    } else {
        auto host = p.string("host");
        auto pin = p.string("pin");
        if (!p.ok()) co_return;
        auto r = co_await desktop::node::add_peer_manual(control->clone(), std::move(*host), std::move(*pin));
        once->answer(r ? Answer(Json(*r)) : Answer(tl::unexpected(r.error().message())));
    }
}

void spawn_pairing_command(const Services& services, const Call& call, Reply& reply) {
    // Moving the caller's Reply out and nulling it hands answering to OnceReply alone, so the
    // caller's object cannot answer a second time.
    auto once = std::make_shared<OnceReply>(std::move(reply));
    reply = nullptr;
    if (!services.runtime) {
        // Without a runtime, the rejection is given at once, on the caller's thread.
        once->answer(tl::unexpected(not_managed("runtime", call.name)));
        return;
    }
    asio::co_spawn(services.runtime, run_pairing_command(services, call, once),
                   [once, name = call.name](std::exception_ptr e) {
                       // A null exception means the coroutine returned, and it has answered or
                       // Params has. A thrown exception becomes "{name} failed: {what}". If the
                       // runtime destroys the task instead, the last shared copy of once goes away
                       // and its destructor rejects.
                       if (!e) return;
                       try {
                           std::rethrow_exception(e);
                       } catch (const std::exception& ex) {
                           once->answer(tl::unexpected(name + " failed: " + ex.what()));
                       } catch (...) {
                           once->answer(tl::unexpected(name + " failed"));
                       }
                   });
}

}  // namespace

Dispatcher::Dispatcher(Services services) : services_(std::move(services)) {}

std::span<const char* const> Dispatcher::names() { return NAMES; }

bool Dispatcher::dispatch(const Call& call, Reply& reply) {
    const std::string& name = call.name;
    std::size_t row = 0;
    while (row < std::size(NAMES) && name != NAMES[row]) ++row;
    if (row == std::size(NAMES)) return false;

    const auto answer = [&](Json j) { reply(Answer(std::move(j))); };
    // Params takes nothing yet; each case asks for its parameters in its own order.
    Params p(services_, call, reply);
    switch (row + 1) {
        case 1: {  // get_info
            if (Shell* shell = p.shell("info")) answer(shell->device_info());
            break;
        }
        case 2: {  // get_peers
            if (const Control* c = p.control()) answer(peers_json(*c));
            break;
        }
        case 3: {  // host_pairing
            if (const Control* c = p.control()) answer(desktop::node::host_pairing(*c));
            break;
        }
        case 4: {  // cancel_pairing
            if (const Control* c = p.control()) {
                desktop::node::cancel_pairing(*c);
                answer(nullptr);
            }
            break;
        }
        case 5:    // join_pairing
        case 6: {  // add_peer_manual
            spawn_pairing_command(services_, call, reply);
            break;
        }
        case 7: {  // connect_peer
            const Control* c = p.control();
            auto id = p.string("deviceId");
            if (p.ok()) answer(desktop::node::connect_peer(*c, *id));
            break;
        }
        case 8: {  // disconnect_peer
            const Control* c = p.control();
            auto id = p.string("deviceId");
            if (p.ok()) answer(desktop::node::disconnect_peer(*c, *id));
            break;
        }
        case 9: {  // clear_trust
            const Control* c = p.control();
            auto id = p.string("deviceId");
            if (p.ok()) answer(desktop::node::clear_trust(*c, *id));
            break;
        }
        case 10: {  // update_preflight: no managed state; a shell without one has nothing to check
            // A default-constructed expected<void> is a success, so with no shell this answers
            // null.
            auto r = services_.shell ? services_.shell->update_preflight() : tl::expected<void, std::string>{};
            reply(r ? Answer(Json(nullptr)) : Answer(tl::unexpected(r.error())));
            break;
        }
        case 11: {  // clip_history
            if (const Control* c = p.control()) answer(history_json(*c));
            break;
        }
        case 12: {  // clip_history_copy
            const Control* c = p.control();
            auto id = p.u64("id");
            if (p.ok())
                answer(desktop::clipboard::clip_history_copy(*c->history, *c->clipboard_tx, c->device_id, *id));
            break;
        }
        case 13: {  // clip_history_clear
            if (const Control* c = p.control()) {
                desktop::history::clip_history_clear(*c->history);
                answer(nullptr);
            }
            break;
        }
        case 14: {  // clip_history_paste
            const Control* c = p.control();
            // The order here decides which error is reported: missing control first, then a
            // missing shell, then a bad id.
            Shell* shell = p.shell("focus");
            auto id = p.u64("id");
            if (p.ok()) answer(shell->clip_history_paste(*c, *id).to_json());
            break;
        }
        case 15: {  // hide_main
            // Answers null whether or not a shell is present.
            if (services_.shell) services_.shell->hide_main();
            answer(nullptr);
            break;
        }
        case 16: {  // send_file
            // `paths` (files and folders), or one `path`: a file answers with its
            // transfer id, as it always has; a folder or a list with every file's.
            const Control* c = p.control();
            auto id = p.string("deviceId");
            if (!p.ok()) break;
            // paths is read only when present, so a call with neither key is rejected for the
            // missing path.
            if (has_arg(call, "paths")) {
                auto paths = p.strings("paths");
                if (!p.ok()) break;
                // An empty list fails in send_files with "no files to send".
                reply(started_json(desktop::transfer::send_files(c->transfers, *id, c->session_outbox(*id), *paths)));
                break;
            }
            auto path = p.string("path");
            if (!p.ok()) break;
            if (is_folder(*path)) {
                // A single folder goes through send_files as a one-element list, so the answer is
                // an array, not a bare id.
                reply(started_json(desktop::transfer::send_files(c->transfers, *id, c->session_outbox(*id), {*path})));
                break;
            }
            auto r = desktop::transfer::send_file(c->transfers, *id, c->session_outbox(*id), *path);
            reply(r ? Answer(Json(*r)) : Answer(tl::unexpected(r.error().message())));
            break;
        }
        case 17:    // accept_file
        case 18: {  // decline_file
            const Control* c = p.control();
            auto id = p.string("transferId");
            if (!p.ok()) break;
            // The two names share one body, and the row picks the transfer call.
            answer(row + 1 == 17 ? desktop::transfer::accept_file(c->transfers, *id)
                                 : desktop::transfer::decline_file(c->transfers, *id));
            break;
        }
        case 19: {  // cancel_transfer
            const Control* c = p.control();
            auto id = p.string("transferId");
            if (p.ok()) answer(desktop::transfer::cancel_transfer(*c->transfers, *id));
            break;
        }
        case 20: {  // set_receive_mode
            const Control* c = p.control();
            auto id = p.string("deviceId");
            auto mode = p.string("mode");
            if (p.ok()) answer(desktop::transfer::set_receive_mode(*c->transfers, *id, *mode));
            break;
        }
        case 21: {  // get_receive_mode
            const Control* c = p.control();
            auto id = p.string("deviceId");
            if (p.ok()) answer(desktop::transfer::get_receive_mode(*c->transfers, *id));
            break;
        }
        case 22: {  // reveal_file
            auto path = p.string("path");
            if (!p.ok()) break;
            auto resolved = resolve_real_path(*path);
            // A path that cannot be resolved rejects with the OS text, and the shell is never
            // called.
            if (!resolved) {
                reply(tl::unexpected(resolved.error()));
                break;
            }
            // With no shell the command still answers null.
            if (services_.shell) services_.shell->reveal(*resolved);
            answer(nullptr);
            break;
        }
        case 23: {  // take_pending_send
            if (Shell* shell = p.shell("state")) {
                auto taken = shell->take_pending_send();
                answer(taken ? Json(*taken) : Json(nullptr));
            }
            break;
        }
    }
    return true;
}

void Dispatcher::invoke(const Call& call, Reply reply) {
    // reply is held here by value and given to dispatch by reference, so the pairing commands can
    // move it out. A declined call gets e.g. "Command nope not found".
    if (!dispatch(call, reply)) reply(tl::unexpected("Command " + call.name + " not found"));
}

}  // namespace ui::commands
