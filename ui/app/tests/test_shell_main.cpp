// A test build of the program: the real shell with a page that reports what it sees
// back through the bridge ("REPORT <json>" lines on standard output), the command
// dispatcher without the engine's state, and an engine stand-in driven by standard
// input, one JSON object a line:
//   {"type": ...}                          an engine event for the forwarder
//   {"history": [{"id": 1, "text": "x"}]}  the clip history the paste command uses
// An engine event of type "test_update" makes the page check for an update, install
// it and relaunch the program.
#include <gtk/gtk.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <mutex>
#include <thread>

#include "shell.hpp"
#include "single_instance.hpp"

namespace {

using namespace ui::app;

// The device id the stand-in reports: the host name up to its first dot.
std::string host_device_id() {
    char host[HOST_NAME_MAX + 1] = {};
    std::string id = ::gethostname(host, sizeof host - 1) == 0 && *host ? host : "desktop";
    if (auto dot = id.find('.'); dot != std::string::npos && dot > 0) id.resize(dot);
    return id;
}

// Puts a history item's text on the CLIPBOARD selection, as the engine's clipboard
// thread would; runs on the UI thread, where the command runs.
class TestClipboard {
public:
    void set(std::map<std::uint64_t, std::string> items) {
        std::lock_guard l(mutex_);
        items_ = std::move(items);
    }
    bool write(std::uint64_t id) {
        std::string text;
        {
            std::lock_guard l(mutex_);
            auto it = items_.find(id);
            if (it == items_.end()) return false;
            text = it->second;
        }
        gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), text.c_str(), -1);
        return true;
    }

private:
    std::mutex mutex_;
    std::map<std::uint64_t, std::string> items_;
};

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args = args_from_argv(argc, argv);
    std::string cwd = std::filesystem::current_path().string();
    auto dir = default_socket_dir();
    if (!dir) {
        std::fprintf(stderr, "%s\n", dir.error().message().c_str());
        return 2;
    }
    auto claim = claim_instance(*dir, "morrowfeld.sock", Handover{cwd, args});
    if (!claim) {
        std::fprintf(stderr, "%s\n", claim.error().message().c_str());
        return 2;
    }
    if (!*claim) {
        std::printf("HANDED-OVER\n");
        return 0;
    }

    auto queue = std::make_shared<EventQueue>();
    TestClipboard clipboard;
    std::unique_ptr<ui::commands::Dispatcher> dispatcher;
    EngineParts parts;
    parts.info = DeviceInfo{host_device_id(), "", probe_local_ip()};
    parts.events = queue;
    parts.connect = [&](DesktopShell& shell) -> CommandHandler {
        // No engine state: the shell's commands answer, the engine's reject as not managed.
        dispatcher = std::make_unique<ui::commands::Dispatcher>(ui::commands::Services{std::nullopt, &shell, {}});
        return [&dispatcher, &clipboard, &shell](const Call& call, Reply reply) {
            if (call.name == "test_report") {
                std::printf("REPORT %s\n", call.args.dump(-1, ' ', false, Json::error_handler_t::replace).c_str());
                std::fflush(stdout);
                return reply(Json(nullptr));
            }
            if (call.name == "clip_history_paste") {
                // The history is the test's: its clipboard write, then the shell's paste-back.
                auto id = ui::commands::u64_arg(call, "id");
                if (!id) return reply(tl::unexpected(id.error()));
                return reply(shell.paste_copied(clipboard.write(*id)).to_json());
            }
            dispatcher->invoke(call, std::move(reply));
        };
    };
    std::thread([queue, &clipboard] {
        std::string line;
        while (std::getline(std::cin, line)) {
            Json j = Json::parse(line, nullptr, false);
            if (!j.is_object()) continue;
            if (j.contains("history")) {
                std::map<std::uint64_t, std::string> items;
                for (const auto& it : j["history"]) items[it["id"].get<std::uint64_t>()] = it["text"].get<std::string>();
                clipboard.set(std::move(items));
            } else {
                queue->push(std::move(j));
            }
        }
    }).detach();

    ShellOptions options;
    options.args = std::move(args);
    options.instance = std::move(*claim);
    options.trace = true;
    options.autostart = false;
    // The updater's server, key and trust anchor, and the file an update replaces.
    if (const char* e = std::getenv("MF_TEST_UPDATE_ENDPOINT")) options.updater.endpoint = e;
    if (const char* k = std::getenv("MF_TEST_UPDATE_KEY")) options.updater.public_key = k;
    if (const char* c = std::getenv("MF_TEST_UPDATE_CA")) options.updater.ca_file = c;
    if (const char* t = std::getenv("MF_TEST_UPDATE_TARGET")) options.install_target = t;
    int status = run_shell(std::move(options), parts);
    std::fflush(stdout);
    std::_Exit(status);
}
