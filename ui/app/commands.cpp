#include "commands.hpp"

#include <climits>
#include <cstdlib>

namespace ui::app {

Json PasteResult::to_json() const {
    Json j;
    j["copied"] = copied;
    j["pasted"] = pasted;
    j["needs_permission"] = needs_permission;
    return j;
}

PasteResult clip_history_paste(std::uint64_t id, HistoryClipboard* clipboard, FocusState& focus, Desktop& desktop,
                               PasteTarget& target) {
    if (!clipboard || !clipboard->write_and_confirm(id, std::chrono::seconds(1))) return {};
    if (!target.can_post_keys()) {
        // The item is on the clipboard; the user pastes it by hand. The window and
        // the remembered one stay as they are.
        return {true, false, true};
    }
    std::optional<unsigned long> window = focus.take();
    desktop.hide_main();
    target.paste_into(window);
    return {true, true, false};
}

void dispatch_command(const ShellServices& s, const Call& call, Reply reply) {
    // The engine's dispatcher, when linked, answers all of its names itself (with
    // the shell's parts through `ShellServices`); the shell answers its own names
    // only without it.
    if (s.engine && s.engine->dispatch(call, reply)) return;
    const std::string& name = call.name;
    if (name == "get_info") {
        reply(s.info->to_json());
    } else if (name == "update_preflight") {
        auto r = update_preflight(s.preflight_input());
        reply(r ? Answer(Json(nullptr)) : Answer(tl::unexpected(r.error().message())));
    } else if (name == "clip_history_paste") {
        auto id = u64_arg(call, "id");
        if (!id) return reply(tl::unexpected(id.error()));
        reply(clip_history_paste(*id, s.clipboard, *s.focus, *s.desktop, *s.paste).to_json());
    } else if (name == "hide_main") {
        s.desktop->hide_main();
        reply(Json(nullptr));
    } else if (name == "reveal_file") {
        auto path = string_arg(call, "path");
        if (!path) return reply(tl::unexpected(path.error()));
        char resolved[PATH_MAX];
        if (!::realpath(path->c_str(), resolved)) return reply(tl::unexpected(os_error_text(errno)));
        s.desktop->reveal(resolved);
        reply(Json(nullptr));
    } else if (name == "take_pending_send") {
        std::optional<std::string> p = s.pending->take();
        reply(p ? Json(*p) : Json(nullptr));
    } else {
        reply(tl::unexpected("Command " + name + " not found"));
    }
}

}  // namespace ui::app
