// Threads: everything GTK, WebKit and AppIndicator runs on the main thread. The
// event forwarder, the notification sender, the updater's transfers, the
// single-instance accept thread and each paste run on threads of their own, and
// reach the main thread only through `on_main` (g_main_context_invoke); the thread
// that waits for the engine's parts queues them with g_idle_add_full.
#include "shell.hpp"

#include <glib-unix.h>
#include <libayatana-appindicator/app-indicator.h>
#include <libnotify/notify.h>
#include <malloc.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <set>
#include <thread>

#include "appearance.hpp"
#include "assets.hpp"
#include "autostart.hpp"
#include "bridge_script.hpp"
#include "paste.hpp"
#include "wayland_input.hpp"
#include "preflight.hpp"
#include "x11_input.hpp"

namespace ui::app {

namespace {

constexpr const char* SCHEME = "morrowfeld";
constexpr const char* START_PAGE = "morrowfeld://app/index.html";
// The web process's memory limit for WebKit's pressure handling, in MB. The page
// needs little, so at this limit the handler (which looks every 30 s) hands back
// caches, freed JavaScript heap and allocator pages; at 128 MB it never fired and
// the web process kept about 2.5 MB more.
constexpr unsigned WEB_MEMORY_LIMIT_MB = 32;
// How long after hiding the program hands its free heap back to the system: by then
// GTK and WebKit have dropped what the shown window held.
constexpr guint TRIM_AFTER_HIDE_S = 5;
// How long a shown window may go undrawn before the web view is made anyway.
constexpr guint VIEW_FALLBACK_MS = 300;

// Runs `fn` on the main loop: at once when called there, else queued.
void on_main(std::function<void()> fn) {
    auto* heap = new std::function<void()>(std::move(fn));
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

std::string dump_json(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

// Whether the notification server renders markup in bodies (most do): it would
// take tags and entities in a peer's device id or file name for its own. Asked for
// each notification, as the server may change while we run; no answer counts as
// yes, since escaping is then the safe side.
bool server_renders_markup() {
    GList* caps = notify_get_server_caps();
    if (!caps) return true;
    bool markup = false;
    for (GList* c = caps; c; c = c->next) markup = markup || g_strcmp0(static_cast<const char*>(c->data), "body-markup") == 0;
    g_list_free_full(caps, g_free);
    return markup;
}

std::string markup_escaped(const std::string& text) {
    gchar* escaped = g_markup_escape_text(text.c_str(), static_cast<gssize>(text.size()));
    std::string out(escaped);
    g_free(escaped);
    return out;
}

// Notifications go out on a thread of their own: libnotify's call is synchronous
// and a notification daemon that never answers holds it for 25 seconds. The queue
// (bounded by PENDING_NOTIFICATIONS) is shared with that thread, which outlives
// this object at exit.
class LibnotifyNotifier final : public Notifier {
public:
    LibnotifyNotifier() : queue_(std::make_shared<EventQueue>(PENDING_NOTIFICATIONS)) {
        std::thread([q = queue_] {
            notify_init("Morrowfeld");
            while (std::optional<Json> item = q->next()) {
                // The fixed parts of the texts hold no markup characters, so escaping
                // the whole body escapes exactly the peer's parts.
                std::string body = (*item)["body"].get<std::string>();
                if (server_renders_markup()) body = markup_escaped(body);
                NotifyNotification* n =
                    notify_notification_new((*item)["title"].get<std::string>().c_str(), body.c_str(), nullptr);
                notify_notification_show(n, nullptr);
                g_object_unref(n);
            }
        }).detach();
    }
    ~LibnotifyNotifier() override { queue_->close(); }
    void show(const std::string& title, const std::string& body) override {
        queue_->push(Json{{"title", title}, {"body", body}});
    }

private:
    std::shared_ptr<EventQueue> queue_;
};

struct Shell;

class PageEmitter final : public Emitter {
public:
    explicit PageEmitter(Shell* shell) : shell_(shell) {}
    void emit(const std::string& event, Json payload) override;

private:
    Shell* shell_;
};

// Drag state of one drag over the view. GTK sends drag-leave just before
// drag-drop, so a leave is reported only when no drop follows it at once.
struct DragState {
    std::vector<std::string> paths;
    bool entered = false;
    guint leave_timer = 0;
};

struct Shell final : DesktopShell {
    ShellOptions options;
    EngineParts* engine = nullptr;
    GtkWidget* window = nullptr;
    guint trim_timer = 0;  // pending heap trim after a hide, main thread only
    WebKitWebView* view = nullptr;
    AppIndicator* tray = nullptr;
    std::string tray_icon_dir;    // both variants of the tray icon, written at start
    std::string tray_icon_shown;  // the file the tray shows now
    AppearanceHints appearance;   // what the desktop says, as last heard
    std::unique_ptr<HotkeyGrab> hotkey;
    std::unique_ptr<PasteTarget> paste;
    FocusState focus;
    std::unique_ptr<PendingSend> pending;
    PageEmitter emitter{this};
    std::unique_ptr<LibnotifyNotifier> notifier;
    bool has_paste_back = false;  // the bridge offers paste-back (XTest is there)
    bool view_queued = false;
    bool view_built = false;
    EngineParts* ready_engine = nullptr;  // the engine's parts, once made; main thread only
    CommandHandler handle_command;  // empty until the engine is plugged in
    // Page calls that came before the engine was plugged in, answered in order once
    // it is. Main thread only.
    std::vector<std::pair<Call, Reply>> early_calls;
    DragState drag;
    GtkFileChooserNative* chooser = nullptr;  // the open file chooser, main thread only
    std::optional<Update> offered_update;  // the last update the page was told of
    bool installing = false;
    int exit_code = 0;

    void trace(const std::string& line) const {
        if (!options.trace) return;
        std::fprintf(stdout, "%s\n", line.c_str());
        std::fflush(stdout);
    }

    // Events raised before the page's document (and with it the bridge) exists would be
    // evaluated in an empty document and lost; they wait here, oldest dropped first,
    // until the page has loaded. Main thread only.
    static constexpr std::size_t HELD_EVENTS = 512;
    bool page_loaded = false;
    std::deque<std::pair<std::string, Json>> held;

    void emit(const std::string& event, const Json& payload) {
        if (!page_loaded) {
            if (held.size() == HELD_EVENTS) held.pop_front();
            held.emplace_back(event, payload);
            return;
        }
        std::string js = "window.__morrowfeldEmit && window.__morrowfeldEmit(" + dump_json(Json(event)) + ", " +
                         dump_json(payload) + ");";
        webkit_web_view_evaluate_javascript(view, js.c_str(), static_cast<gssize>(js.size()), nullptr, nullptr,
                                            nullptr, nullptr, nullptr);
    }

    void page_load_changed(WebKitLoadEvent e) {
        if (e == WEBKIT_LOAD_STARTED) page_loaded = false;
        if (e != WEBKIT_LOAD_FINISHED) return;
        page_loaded = true;
        std::deque<std::pair<std::string, Json>> waiting;
        waiting.swap(held);
        for (const auto& [event, payload] : waiting) emit(event, payload);
    }

    void show_main(bool unminimize) {
        if (!window) return;
        gtk_widget_show(window);
        if (unminimize) gtk_window_deiconify(GTK_WINDOW(window));
        gtk_window_present(GTK_WINDOW(window));
    }

    // ---- the dispatcher's shell ----

    commands::Json device_info() override {
        auto j = engine->info.to_json();
        if (!engine->clipboard_layer.empty()) j["clipboard"] = engine->clipboard_layer;
        return j;
    }
    tl::expected<void, std::string> update_preflight() override {
        auto r = ui::app::update_preflight(preflight_input_for_this_process());
        if (!r) return tl::unexpected(r.error().message());
        return {};
    }
    commands::PasteResult clip_history_paste(const desktop::node::Control& control, std::uint64_t id) override {
        return paste_copied(commands::paste_to_clipboard(control, id));
    }
    commands::PasteResult paste_copied(bool copied) override {
        return paste_back(copied, focus, [this] { hide_main(); }, *paste);
    }
    void hide_main() override {
        if (!window) return;
        gtk_widget_hide(window);
        trace("HIDDEN");
        if (trim_timer) return;
        trim_timer = g_timeout_add_seconds(
            TRIM_AFTER_HIDE_S,
            +[](gpointer d) -> gboolean {
                auto* shell = static_cast<Shell*>(d);
                shell->trim_timer = 0;
                // Freed heap stays with glibc's arenas until trimmed; the hidden
                // program may sit for hours, so it goes back now.
                if (!gtk_widget_get_visible(shell->window)) malloc_trim(0);
                return G_SOURCE_REMOVE;
            },
            this);
    }
    void reveal(const std::string& resolved_path) override;
    std::optional<std::string> take_pending_send() override { return pending->take(); }
};

void PageEmitter::emit(const std::string& event, Json payload) {
    on_main([shell = shell_, event, payload = std::move(payload)] { shell->emit(event, payload); });
}

void Shell::reveal(const std::string& resolved_path) {
    // The file manager's own interface selects the item; without one, open its folder.
    std::string path = resolved_path;
    gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
    if (!uri) return;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) {
        g_free(uri);
        return;
    }
    const gchar* uris[] = {uri, nullptr};
    struct Ctx {
        Shell* shell;
        std::string folder;
    };
    auto* ctx = new Ctx{this, std::filesystem::path(path).parent_path().string()};
    g_dbus_connection_call(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
        "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 3000, nullptr,
        [](GObject* src, GAsyncResult* res, gpointer data) {
            std::unique_ptr<Ctx> c(static_cast<Ctx*>(data));
            GError* err = nullptr;
            GVariant* v = g_dbus_connection_call_finish(G_DBUS_CONNECTION(src), res, &err);
            if (v) {
                g_variant_unref(v);
                return;
            }
            g_clear_error(&err);
            gchar* folder = g_filename_to_uri(c->folder.c_str(), nullptr, nullptr);
            if (folder) {
                gtk_show_uri_on_window(c->shell->window ? GTK_WINDOW(c->shell->window) : nullptr, folder,
                                       GDK_CURRENT_TIME, nullptr);
                g_free(folder);
            }
        },
        ctx);
    g_object_unref(bus);
    g_free(uri);
}

// ---- page assets under our own scheme ----

void on_scheme_request(WebKitURISchemeRequest* request, gpointer) {
    const char* path = webkit_uri_scheme_request_get_path(request);
    std::string p = path && *path ? path : "/index.html";
    if (p == "/") p = "/index.html";
    std::optional<LoadedAsset> asset = load_asset(p);
    if (!asset) {
        GError* err = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no such page asset: %s", p.c_str());
        webkit_uri_scheme_request_finish_error(request, err);
        g_error_free(err);
        return;
    }
    auto* bytes = new std::string(std::move(asset->bytes));
    GInputStream* stream = g_memory_input_stream_new_from_data(bytes->data(), static_cast<gssize>(bytes->size()),
                                                               [](gpointer) {});
    g_object_set_data_full(G_OBJECT(stream), "mf-bytes", bytes, [](gpointer b) { delete static_cast<std::string*>(b); });
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(bytes->size()));
    webkit_uri_scheme_response_set_content_type(response, asset->mime.c_str());
    webkit_uri_scheme_response_set_http_headers(response, soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE));
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
}

// A dropped file, a link or a script must never take the view away from our page.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
        return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    std::string u = uri ? uri : "";
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && u.starts_with(std::string(SCHEME) + "://")) return FALSE;
    webkit_policy_decision_ignore(decision);
    static_cast<Shell*>(data)->trace("BLOCKED " + u);
    return TRUE;
}

// ---- bridge ----

// One page call waiting for its answer; the reply must be given on the main thread.
struct PendingReply {
    WebKitScriptMessageReply* reply;
    JSCContext* context;
};

Reply make_reply(WebKitScriptMessageReply* reply, JSCValue* value) {
    auto* pending = new PendingReply{webkit_script_message_reply_ref(reply),
                                     JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)))};
    auto shared = std::shared_ptr<PendingReply>(pending, [](PendingReply* p) {
        // Dropped without an answer: the page's promise must not stay pending.
        if (p->reply) {
            webkit_script_message_reply_return_error_message(p->reply, "the call was dropped");
            webkit_script_message_reply_unref(p->reply);
        }
        g_object_unref(p->context);
        delete p;
    });
    return [shared](Answer answer) {
        on_main([shared, answer = std::move(answer)] {
            PendingReply* p = shared.get();
            if (!p->reply) return;
            if (answer) {
                std::string json = dump_json(*answer);
                JSCValue* v = jsc_value_new_from_json(p->context, json.c_str());
                webkit_script_message_reply_return_value(p->reply, v);
                g_object_unref(v);
            } else {
                webkit_script_message_reply_return_error_message(p->reply, answer.error().c_str());
            }
            webkit_script_message_reply_unref(p->reply);
            p->reply = nullptr;
        });
    };
}

void shell_service(Shell* shell, const Call& call, Reply reply);

gboolean on_bridge_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* raw, gpointer data) {
    auto* shell = static_cast<Shell*>(data);
    Reply reply = make_reply(raw, value);
    gchar* text = jsc_value_to_json(value, 0);
    Json msg = Json::parse(text ? text : "null", nullptr, false);
    g_free(text);
    if (!msg.is_object() || !msg.contains("name") || !msg["name"].is_string()) {
        reply(tl::unexpected(std::string("malformed bridge call")));
        return TRUE;
    }
    Call call{msg["name"].get<std::string>(), msg.contains("args") ? msg["args"] : Json::object()};
    if (call.name.starts_with("shell:"))
        shell_service(shell, call, std::move(reply));
    else if (shell->handle_command)
        shell->handle_command(call, std::move(reply));
    else
        shell->early_calls.emplace_back(std::move(call), std::move(reply));
    return TRUE;
}

void open_dialog(Shell* shell, const Call& call, Reply reply) {
    // Options of the wrong type fall back to their defaults.
    auto member = [&](const char* key) -> const Json* {
        if (!call.args.is_object()) return nullptr;
        auto it = call.args.find(key);
        return it == call.args.end() ? nullptr : &*it;
    };
    const Json* t = member("title");
    const Json* d = member("directory");
    std::string title = t && t->is_string() ? t->get<std::string>() : "Choose a file";
    bool directory = d && d->is_boolean() && d->get<bool>();
    // One chooser at a time: a second request brings the open one to the front and
    // is answered as cancelled.
    if (shell->chooser) {
        gtk_native_dialog_show(GTK_NATIVE_DIALOG(shell->chooser));
        return reply(Json(nullptr));
    }
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
        title.c_str(), shell->window ? GTK_WINDOW(shell->window) : nullptr,
        directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), FALSE);
    // Transient for the main window and modal: the main window takes no input while
    // the chooser is up, and keys pressed there go to the chooser even where no
    // window manager moves the focus.
    if (shell->window) gtk_native_dialog_set_transient_for(GTK_NATIVE_DIALOG(chooser), GTK_WINDOW(shell->window));
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
    shell->chooser = chooser;
    struct Pending {
        Shell* shell;
        Reply reply;
    };
    auto* held = new Pending{shell, std::move(reply)};
    g_signal_connect(chooser, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
                         std::unique_ptr<Pending> p(static_cast<Pending*>(data));
                         Json result = nullptr;
                         if (response == GTK_RESPONSE_ACCEPT) {
                             gchar* f = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d));
                             if (f) result = std::string(f);
                             g_free(f);
                         }
                         p->shell->chooser = nullptr;
                         p->reply(result);
                         g_object_unref(d);
                     }),
                     held);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
    shell->trace("CHOOSER");
}

void check_update(Shell* shell, Reply reply) {
    std::thread([shell, reply = std::move(reply), settings = shell->options.updater] {
        auto r = Updater(settings).check();
        on_main([shell, reply, r = std::move(r)] {
            if (!r) return reply(tl::unexpected(r.error().message()));
            shell->offered_update = *r;
            if (!*r) return reply(Json(nullptr));
            reply(Json{{"version", (*r)->version}, {"body", (*r)->notes}});
        });
    }).detach();
}

void install_update(Shell* shell, const Call& call, Reply reply) {
    std::string version;
    if (call.args.is_object()) {
        auto it = call.args.find("version");
        if (it != call.args.end() && it->is_string()) version = it->get<std::string>();
    }
    if (!shell->offered_update || shell->offered_update->version != version)
        return reply(tl::unexpected(std::string("no update to install; check for one first")));
    if (shell->installing) return reply(tl::unexpected(std::string("an update is already being installed")));
    auto exe = shell->options.install_target.empty() ? current_exe()
                                                     : tl::expected<std::string, int>(shell->options.install_target);
    if (!exe) return reply(tl::unexpected(os_error_text(exe.error())));
    shell->installing = true;
    Emitter* emitter = &shell->emitter;
    emitter->emit(UPDATER_PROGRESS_EVENT, Json{{"event", "Started"}, {"data", {{"contentLength", nullptr}}}});
    std::thread([shell, emitter, reply = std::move(reply), update = *shell->offered_update, target = *exe,
                 settings = shell->options.updater] {
        std::uint64_t last = 0;
        auto r = Updater(settings).download_and_install(update, target, [&](std::uint64_t got, auto) {
            emitter->emit(UPDATER_PROGRESS_EVENT, Json{{"event", "Progress"}, {"data", {{"chunkLength", got - last}}}});
            last = got;
        });
        if (r) emitter->emit(UPDATER_PROGRESS_EVENT, Json{{"event", "Finished"}, {"data", nullptr}});
        on_main([shell, reply, r] {
            shell->installing = false;
            if (!r) return reply(tl::unexpected(r.error().message()));
            shell->trace("UPDATED");
            reply(Json(nullptr));
        });
    }).detach();
}

void relaunch(Shell* shell, Reply reply) {
    auto exe = current_exe();
    if (!exe) return reply(tl::unexpected(os_error_text(exe.error())));
    // The listening socket is close-on-exec: the new image finds it stale and
    // claims it afresh, while a failed exec leaves this instance's guard in place.
    std::vector<char*> argv;
    for (auto& a : shell->options.args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::fflush(stdout);
    ::execv(exe->c_str(), argv.data());
    reply(tl::unexpected(os_error_text(errno)));
}

void shell_service(Shell* shell, const Call& call, Reply reply) {
    // The page may use these shell services only; notifications, the shortcut,
    // start at login and the opener are the program's own.
    if (call.name == "shell:dialog.open") return open_dialog(shell, call, std::move(reply));
    if (call.name == "shell:updater.check") return check_update(shell, std::move(reply));
    if (call.name == "shell:updater.install") return install_update(shell, call, std::move(reply));
    if (call.name == "shell:process.relaunch") return relaunch(shell, std::move(reply));
    reply(tl::unexpected("command " + call.name + " not allowed"));
}

// ---- drag and drop ----

Json paths_json(const std::vector<std::string>& paths) {
    Json arr = Json::array();
    for (const auto& p : paths) arr.push_back(p);
    return Json{{"paths", arr}};
}

void on_drag_data(GtkWidget*, GdkDragContext*, gint, gint, GtkSelectionData* data, guint, guint, gpointer user) {
    auto* shell = static_cast<Shell*>(user);
    gchar** uris = gtk_selection_data_get_uris(data);
    std::vector<std::string> paths;
    for (gchar** u = uris; u && *u; ++u) {
        gchar* f = g_filename_from_uri(*u, nullptr, nullptr);
        if (f) paths.emplace_back(f);
        g_free(f);
    }
    g_strfreev(uris);
    if (paths.empty()) return;
    shell->drag.paths = paths;
    if (!shell->drag.entered) {
        shell->drag.entered = true;
        shell->emit("drag-enter", paths_json(paths));
    }
}

gboolean on_drag_motion(GtkWidget*, GdkDragContext*, gint, gint, guint, gpointer user) {
    auto* shell = static_cast<Shell*>(user);
    if (shell->drag.leave_timer) {
        g_source_remove(shell->drag.leave_timer);
        shell->drag.leave_timer = 0;
    }
    return FALSE;
}

void on_drag_leave(GtkWidget*, GdkDragContext*, guint, gpointer user) {
    auto* shell = static_cast<Shell*>(user);
    if (!shell->drag.entered || shell->drag.leave_timer) return;
    shell->drag.leave_timer = g_timeout_add(
        80,
        [](gpointer u) -> gboolean {
            auto* s = static_cast<Shell*>(u);
            s->drag = DragState{};
            s->emit("drag-leave", nullptr);
            return G_SOURCE_REMOVE;
        },
        shell);
}

gboolean on_drag_drop(GtkWidget*, GdkDragContext*, gint, gint, guint, gpointer user) {
    auto* shell = static_cast<Shell*>(user);
    if (shell->drag.leave_timer) g_source_remove(shell->drag.leave_timer);
    std::vector<std::string> paths = std::move(shell->drag.paths);
    shell->drag = DragState{};
    if (!paths.empty()) {
        shell->trace("DROP " + dump_json(paths_json(paths)));
        shell->emit("drag-drop", paths_json(paths));
    }
    return FALSE;  // the page's own drop handler still runs
}

// ---- theme and tray ----

// The brand glyph drawn for a panel: a thick open arc like a C, a rising half-sun
// with five short rays inside it and a short bar at its lower right. The arc and bar
// take the mark colour (navy for a light panel, off-white for a dark one), the sun is
// orange; a thin rim in the opposite tone keeps the glyph visible on a panel of the
// other kind.
void draw_tray_glyph(cairo_t* cr, double r, double g, double b, double a, double widen) {
    cairo_set_source_rgba(cr, r, g, b, a);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
    cairo_set_line_width(cr, 30 + widen);
    cairo_new_path(cr);
    cairo_arc(cr, 128, 128, 96, M_PI * 0.30, M_PI * 1.75);
    cairo_stroke(cr);
    cairo_set_line_width(cr, 26 + widen);
    cairo_move_to(cr, 176, 204);
    cairo_line_to(cr, 222, 204);
    cairo_stroke(cr);
}

void draw_tray_sun(cairo_t* cr, double r, double g, double b, double a, double widen) {
    cairo_set_source_rgba(cr, r, g, b, a);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    cairo_new_path(cr);
    cairo_arc(cr, 128, 160, 42 + widen / 2, M_PI, 2 * M_PI);
    cairo_close_path(cr);
    cairo_fill(cr);
    cairo_set_line_width(cr, 12 + widen);
    for (int i = 0; i < 5; ++i) {
        double angle = M_PI + M_PI * (i + 1) / 6.0;
        cairo_move_to(cr, 128 + std::cos(angle) * 54, 160 + std::sin(angle) * 54);
        cairo_line_to(cr, 128 + std::cos(angle) * 72, 160 + std::sin(angle) * 72);
    }
    cairo_stroke(cr);
}

bool write_tray_icon(const std::string& file, bool dark) {
    const int size = 256;
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
    cairo_t* cr = cairo_create(surface);
    // Mark colours: navy #0f2741 on light panels, off-white #f4f1ea on dark ones.
    const double mark[3] = {dark ? 0xf4 / 255.0 : 0x0f / 255.0, dark ? 0xf1 / 255.0 : 0x27 / 255.0,
                            dark ? 0xea / 255.0 : 0x41 / 255.0};
    const double rim[3] = {dark ? 0.0 : 1.0, dark ? 0.0 : 1.0, dark ? 0.0 : 1.0};
    draw_tray_glyph(cr, rim[0], rim[1], rim[2], 0.35, 10);
    draw_tray_sun(cr, rim[0], rim[1], rim[2], 0.35, 10);
    draw_tray_glyph(cr, mark[0], mark[1], mark[2], 1.0, 0);
    draw_tray_sun(cr, 0xfd / 255.0, 0x6d / 255.0, 0x29 / 255.0, 1.0, 0);
    cairo_destroy(cr);
    bool ok = cairo_surface_write_to_png(surface, file.c_str()) == CAIRO_STATUS_SUCCESS;
    cairo_surface_destroy(surface);
    return ok;
}

// Both variants go into a private folder of the runtime directory: panels load the
// icon from its path.
std::string write_tray_icons() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    std::string base = runtime && *runtime ? runtime : std::filesystem::temp_directory_path().string();
    std::string dir = base + "/morrowfeld-icons-" + std::to_string(::getuid());
    g_mkdir_with_parents(dir.c_str(), 0700);
    for (bool dark : {false, true}) write_tray_icon(dir + "/" + tray_icon_file_name(dark), dark);
    return dir;
}

// Main thread. The page follows GTK's dark preference; the tray takes the variant
// drawn for the same appearance.
void apply_appearance(Shell* shell) {
    bool dark = prefers_dark(shell->appearance);
    GtkSettings* settings = gtk_settings_get_default();
    gboolean current = FALSE;
    g_object_get(settings, "gtk-application-prefer-dark-theme", &current, nullptr);
    if (static_cast<bool>(current) != dark)
        g_object_set(settings, "gtk-application-prefer-dark-theme", dark ? TRUE : FALSE, nullptr);
    if (!shell->tray || shell->tray_icon_dir.empty()) return;
    std::string icon = shell->tray_icon_dir + "/" + tray_icon_file_name(dark);
    if (icon == shell->tray_icon_shown) return;
    shell->tray_icon_shown = icon;
    app_indicator_set_icon_full(shell->tray, icon.c_str(), "Morrowfeld");
    shell->trace("TRAY-ICON " + icon);
}

// The settings portal's org.freedesktop.appearance color-scheme (0 no preference,
// 1 dark, 2 light); Read wraps the value in one more variant than the signal.
void apply_portal_scheme(Shell* shell, GVariant* value) {
    GVariant* inner = value ? g_variant_ref(value) : nullptr;
    while (inner && g_variant_is_of_type(inner, G_VARIANT_TYPE_VARIANT)) {
        GVariant* next = g_variant_get_variant(inner);
        g_variant_unref(inner);
        inner = next;
    }
    if (inner && g_variant_is_of_type(inner, G_VARIANT_TYPE_UINT32)) {
        shell->appearance.portal_color_scheme = g_variant_get_uint32(inner);
        apply_appearance(shell);
    }
    if (inner) g_variant_unref(inner);
}

// GNOME's own setting, where its schema is installed (reading a missing schema or
// key would abort).
void follow_gnome_scheme(Shell* shell) {
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    if (!source) return;
    GSettingsSchema* schema = g_settings_schema_source_lookup(source, "org.gnome.desktop.interface", TRUE);
    if (!schema) return;
    bool has_key = g_settings_schema_has_key(schema, "color-scheme");
    g_settings_schema_unref(schema);
    if (!has_key) return;
    GSettings* settings = g_settings_new("org.gnome.desktop.interface");  // kept for the whole run
    auto read = [](GSettings* s, Shell* sh) {
        gchar* v = g_settings_get_string(s, "color-scheme");
        sh->appearance.gnome_color_scheme = std::string(v ? v : "");
        g_free(v);
    };
    read(settings, shell);
    g_signal_connect(settings, "changed::color-scheme", G_CALLBACK(+[](GSettings* s, const gchar*, gpointer d) {
                         auto* sh = static_cast<Shell*>(d);
                         gchar* v = g_settings_get_string(s, "color-scheme");
                         sh->appearance.gnome_color_scheme = std::string(v ? v : "");
                         g_free(v);
                         apply_appearance(sh);
                     }),
                     shell);
}

void follow_gtk_theme_name(Shell* shell) {
    GtkSettings* settings = gtk_settings_get_default();
    auto read = [](GtkSettings* s, Shell* sh) {
        gchar* name = nullptr;
        g_object_get(s, "gtk-theme-name", &name, nullptr);
        sh->appearance.gtk_theme_name = name ? std::optional<std::string>(name) : std::nullopt;
        g_free(name);
    };
    read(settings, shell);
    // The dark preference as the user's settings give it, before this program sets
    // it to follow the other hints.
    gboolean prefer_dark = FALSE;
    g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, nullptr);
    shell->appearance.gtk_prefer_dark = prefer_dark;
    g_signal_connect(settings, "notify::gtk-theme-name", G_CALLBACK(+[](GObject* s, GParamSpec*, gpointer d) {
                         auto* sh = static_cast<Shell*>(d);
                         gchar* name = nullptr;
                         g_object_get(s, "gtk-theme-name", &name, nullptr);
                         sh->appearance.gtk_theme_name = name ? std::optional<std::string>(name) : std::nullopt;
                         g_free(name);
                         apply_appearance(sh);
                     }),
                     shell);
}

// The portal's scheme, once the session bus is there: without a bus in the
// environment, getting one may first start a bus daemon, which the window does not
// wait for.
void follow_portal_scheme(GDBusConnection* bus, Shell* shell) {
    g_dbus_connection_signal_subscribe(
        bus, "org.freedesktop.portal.Desktop", "org.freedesktop.portal.Settings", "SettingChanged",
        "/org/freedesktop/portal/desktop", "org.freedesktop.appearance", G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params, gpointer d) {
            const gchar* ns = nullptr;
            const gchar* key = nullptr;
            GVariant* value = nullptr;
            g_variant_get(params, "(&s&sv)", &ns, &key, &value);
            if (g_strcmp0(key, "color-scheme") == 0) apply_portal_scheme(static_cast<Shell*>(d), value);
            if (value) g_variant_unref(value);
        },
        shell, nullptr);
    g_dbus_connection_call(
        bus, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop", "org.freedesktop.portal.Settings",
        "Read", g_variant_new("(ss)", "org.freedesktop.appearance", "color-scheme"), nullptr,
        G_DBUS_CALL_FLAGS_NO_AUTO_START, 1000, nullptr,
        [](GObject* src, GAsyncResult* res, gpointer d) {
            GVariant* v = g_dbus_connection_call_finish(G_DBUS_CONNECTION(src), res, nullptr);
            if (!v) return;
            GVariant* child = g_variant_get_child_value(v, 0);
            apply_portal_scheme(static_cast<Shell*>(d), child);
            g_variant_unref(child);
            g_variant_unref(v);
        },
        shell);
}

void follow_theme(Shell* shell) {
    follow_gtk_theme_name(shell);
    follow_gnome_scheme(shell);
    apply_appearance(shell);
    g_bus_get(
        G_BUS_TYPE_SESSION, nullptr,
        [](GObject*, GAsyncResult* res, gpointer d) {
            GDBusConnection* bus = g_bus_get_finish(res, nullptr);
            if (!bus) return;
            follow_portal_scheme(bus, static_cast<Shell*>(d));
            g_object_unref(bus);
        },
        shell);
}

void build_tray(Shell* shell) {
    shell->tray_icon_dir = write_tray_icons();
    GtkWidget* menu = gtk_menu_new();
    GtkWidget* open = gtk_menu_item_new_with_label("Open Morrowfeld");
    GtkWidget* quit = gtk_menu_item_new_with_label("Quit Morrowfeld");
    g_signal_connect(open, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer d) {
                         static_cast<Shell*>(d)->show_main(false);
                     }),
                     shell);
    g_signal_connect(quit, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer d) {
                         auto* s = static_cast<Shell*>(d);
                         s->exit_code = 0;
                         s->trace("QUIT");
                         gtk_main_quit();
                     }),
                     shell);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), open);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), quit);
    gtk_widget_show_all(menu);
    // The icon goes by its absolute path: panels load it from there, and the
    // indicator's icon-theme-path form over-reads the theme's search path.
    shell->tray_icon_shown = shell->tray_icon_dir + "/" + tray_icon_file_name(prefers_dark(shell->appearance));
    shell->tray = app_indicator_new("main-tray", shell->tray_icon_shown.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    shell->trace("TRAY-ICON " + shell->tray_icon_shown);
    // The indicator's title is what panels show as its tooltip.
    app_indicator_set_title(shell->tray, "Morrowfeld");
    app_indicator_set_menu(shell->tray, GTK_MENU(menu));
    app_indicator_set_status(shell->tray, APP_INDICATOR_STATUS_ACTIVE);
}

// ---- window ----

GdkPixbuf* window_icon() {
    std::optional<LoadedAsset> png = load_asset("/brand-icon-light.png");
    if (!png) return nullptr;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    GdkPixbuf* out = nullptr;
    if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png->bytes.data()), png->bytes.size(), nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr)) {
        GdkPixbuf* full = gdk_pixbuf_loader_get_pixbuf(loader);
        if (full) out = gdk_pixbuf_scale_simple(full, 32, 32, GDK_INTERP_BILINEAR);
    } else {
        gdk_pixbuf_loader_close(loader, nullptr);
    }
    g_object_unref(loader);
    return out;
}

void attach_engine_when_ready(Shell* shell);

// The web view in the shown window, and the page's load. Its web context costs the
// UI thread a few hundred milliseconds, so it is made once the window has been
// drawn; the page's web process starts from here.
void build_view(Shell* shell) {
    // One small local page that keeps nothing: no stored website data, no caches kept
    // for browsing, and a web process told early to give back memory (WebKit's
    // pressure thresholds are fractions of the limit; the kill threshold stays off).
    WebKitMemoryPressureSettings* pressure = webkit_memory_pressure_settings_new();
    webkit_memory_pressure_settings_set_memory_limit(pressure, WEB_MEMORY_LIMIT_MB);
    webkit_memory_pressure_settings_set_conservative_threshold(pressure, 0.5);
    webkit_memory_pressure_settings_set_strict_threshold(pressure, 0.75);
    webkit_memory_pressure_settings_set_kill_threshold(pressure, 0);
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new_ephemeral();
    WebKitWebContext* ctx = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data,
                                                            "memory-pressure-settings", pressure, nullptr));
    g_object_unref(data);
    webkit_memory_pressure_settings_free(pressure);
    webkit_web_context_set_cache_model(ctx, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    webkit_web_context_register_uri_scheme(ctx, SCHEME, on_scheme_request, shell, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(ctx);
    webkit_security_manager_register_uri_scheme_as_secure(security, SCHEME);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, SCHEME);

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    std::string script = bridge_script(shell->has_paste_back);
    WebKitUserScript* user_script =
        webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, user_script);
    webkit_user_script_unref(user_script);
    g_signal_connect(content, "script-message-with-reply-received::morrowfeld", G_CALLBACK(on_bridge_message), shell);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "morrowfeld", nullptr);

    shell->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx, "user-content-manager",
                                               content, nullptr));
    g_object_unref(content);
    g_signal_connect(shell->view, "decide-policy", G_CALLBACK(on_decide_policy), shell);
    g_signal_connect(shell->view, "drag-data-received", G_CALLBACK(on_drag_data), shell);
    g_signal_connect(shell->view, "drag-motion", G_CALLBACK(on_drag_motion), shell);
    g_signal_connect(shell->view, "drag-leave", G_CALLBACK(on_drag_leave), shell);
    g_signal_connect(shell->view, "drag-drop", G_CALLBACK(on_drag_drop), shell);
    g_signal_connect(shell->view, "load-changed", G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent e, gpointer d) {
                         const char* uri = webkit_web_view_get_uri(v);
                         auto* shell = static_cast<Shell*>(d);
                         if (e == WEBKIT_LOAD_FINISHED) shell->trace(std::string("LOADED ") + (uri ? uri : ""));
                         shell->page_load_changed(e);
                     }),
                     shell);
    // The page draws a few flat panels: composited (GL) rendering would cost the web
    // process and the program over 200 MB more, and the X server a redraw of the
    // whole surface on each change, for nothing the page needs.
    webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(shell->view),
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    if (shell->options.trace) {
        webkit_settings_set_enable_write_console_messages_to_stdout(webkit_web_view_get_settings(shell->view), TRUE);
    }

    gtk_container_add(GTK_CONTAINER(shell->window), GTK_WIDGET(shell->view));
    gtk_widget_show(GTK_WIDGET(shell->view));
    // The window was focused before the view existed: keys go to the page.
    gtk_widget_grab_focus(GTK_WIDGET(shell->view));
    webkit_web_view_load_uri(shell->view, START_PAGE);
    shell->view_built = true;
    attach_engine_when_ready(shell);
}

// Whichever comes first, the window's first draw or the fallback, queues the view,
// once; the idle lets the drawn frame reach the display before the view is made.
void queue_view(Shell* shell) {
    if (shell->view_queued) return;
    shell->view_queued = true;
    g_idle_add(
        [](gpointer d) -> gboolean {
            build_view(static_cast<Shell*>(d));
            return G_SOURCE_REMOVE;
        },
        shell);
}

// The main window, shown at once and empty: the view follows when it is first drawn
// (or after VIEW_FALLBACK_MS, should no draw come).
void build_window(Shell* shell) {
    GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    shell->window = win;
    gtk_window_set_title(GTK_WINDOW(win), "Morrowfeld");
    gtk_window_set_default_size(GTK_WINDOW(win), 480, 660);
    GdkGeometry hints{};
    hints.min_width = 380;
    hints.min_height = 480;
    gtk_window_set_geometry_hints(GTK_WINDOW(win), nullptr, &hints, GDK_HINT_MIN_SIZE);
    gtk_window_set_resizable(GTK_WINDOW(win), TRUE);
    if (GdkPixbuf* icon = window_icon()) {
        gtk_window_set_icon(GTK_WINDOW(win), icon);
        g_object_unref(icon);
    }
    // Closing only hides: the page and its state live on until Quit.
    g_signal_connect(win, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer d) -> gboolean {
                         static_cast<Shell*>(d)->hide_main();
                         return TRUE;
                     }),
                     shell);
    g_signal_connect(win, "map-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer d) -> gboolean {
                         static_cast<Shell*>(d)->trace("SHOWN");
                         return FALSE;
                     }),
                     shell);
    g_signal_connect_after(win, "draw", G_CALLBACK(+[](GtkWidget*, cairo_t*, gpointer d) -> gboolean {
                               queue_view(static_cast<Shell*>(d));
                               return FALSE;
                           }),
                           shell);
    g_timeout_add(VIEW_FALLBACK_MS, [](gpointer d) -> gboolean {
        queue_view(static_cast<Shell*>(d));
        return G_SOURCE_REMOVE;
    }, shell);
    gtk_widget_show_all(win);
    gtk_window_present(GTK_WINDOW(win));
}

// ---- handlers ----

void on_history_shortcut(Shell* shell) {
    if (!shell->window) return;
    shell->focus.store(active_foreign_window());
    shell->show_main(true);
    shell->trace("SHORTCUT");
    shell->emit("open-history", nullptr);
}

// KWin takes global shortcuts for its own clients and for X11 ones alike, so under
// Wayland an X11 grab fires only while an X11 window has focus. Its shortcut service
// (org.kde.kglobalaccel, what KDE's own programs register with) binds Meta+Shift+V
// for the program instead, and tells of each press with a signal on the component's
// path. Each call waits at most KGLOBALACCEL_WAIT_MS; false when the service is not
// there or refuses, and the X11 grab is tried then.
constexpr int KGLOBALACCEL_WAIT_MS = 1000;

bool register_kde_shortcut(Shell* shell) {
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    const char* desktop = std::getenv("XDG_CURRENT_DESKTOP");
    if (!wayland || !*wayland || !desktop || !std::strstr(desktop, "KDE")) return false;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) return false;
    auto call = [&](const char* path, const char* method, GVariant* args, const char* reply) -> GVariant* {
        GError* error = nullptr;
        GVariant* r = g_dbus_connection_call_sync(bus, "org.kde.kglobalaccel", path, "org.kde.KGlobalAccel", method,
                                                  args, reply ? G_VARIANT_TYPE(reply) : nullptr,
                                                  G_DBUS_CALL_FLAGS_NO_AUTO_START, KGLOBALACCEL_WAIT_MS, nullptr, &error);
        if (error) {
            std::fprintf(stderr, "morrowfeld: the KDE shortcut service refused %s: %s\n", method, error->message);
            g_error_free(error);
        }
        return r;
    };
    // Component, action, and their names as System Settings shows them.
    const char* const action[] = {"morrowfeld", "show-history", "Morrowfeld", "Show clipboard history", nullptr};
    auto action_id = [&] { return g_variant_new_strv(action, -1); };
    // Meta+Shift+V in the service's key encoding (modifier bits over the key code).
    constexpr gint32 META = 0x10000000, SHIFT = 0x02000000, KEY_V = 0x56;
    // Flags: SetPresent (the program that holds the action is running).
    constexpr guint32 SET_PRESENT = 0x2;
    bool ok = false;
    if (GVariant* r = call("/kglobalaccel", "doRegister", g_variant_new("(@as)", action_id()), nullptr)) {
        g_variant_unref(r);
        const gint32 keys[] = {META | SHIFT | KEY_V};
        GVariant* key_list = g_variant_new_fixed_array(G_VARIANT_TYPE_INT32, keys, 1, sizeof(gint32));
        GVariant* set = call("/kglobalaccel", "setShortcut",
                             g_variant_new("(@as@aiu)", action_id(), key_list, SET_PRESENT), "(ai)");
        GVariant* component = set ? call("/kglobalaccel", "getComponent", g_variant_new("(s)", action[0]), "(o)")
                                  : nullptr;
        if (component) {
            const char* path = nullptr;
            g_variant_get(component, "(&o)", &path);
            g_dbus_connection_signal_subscribe(
                bus, "org.kde.kglobalaccel", "org.kde.kglobalaccel.Component", "globalShortcutPressed", path, nullptr,
                G_DBUS_SIGNAL_FLAGS_NONE,
                +[](GDBusConnection*, const char*, const char*, const char*, const char*, GVariant* params, gpointer d) {
                    const char* name = nullptr;
                    g_variant_get_child(params, 1, "&s", &name);
                    if (name && std::strcmp(name, "show-history") == 0) on_history_shortcut(static_cast<Shell*>(d));
                },
                shell, nullptr);
            g_variant_unref(component);
            ok = true;
        }
        if (set) g_variant_unref(set);
    }
    // The subscription holds its own reference to the connection.
    g_object_unref(bus);
    return ok;
}

// `--show-history`, on this start or a later one: what the history shortcut does, for
// desktops where the program cannot grab a key itself (a compositor binding runs
// `morrowfeld --show-history`, which hands over to the running instance).
bool wants_history(const std::vector<std::string>& args) {
    return std::find(args.begin() + (args.empty() ? 0 : 1), args.end(), "--show-history") != args.end();
}

void on_second_instance(Shell* shell, const Handover& h) {
    if (wants_history(h.args)) {
        shell->trace("SECOND history");
        on_history_shortcut(shell);
        return;
    }
    shell->show_main(true);
    std::optional<std::string> path = find_send_arg(h.args);
    shell->trace("SECOND " + dump_json(Json(path ? Json(*path) : Json(nullptr))));
    if (!path) return;
    // Resolved against the second start's folder: this process has another one.
    shell->emit("send-file-request", Json(resolve_against(*path, h.cwd)));
}

void setup_app(Shell* shell) {
    // 1. Start at login, only for an installed copy.
    if (shell->options.autostart) {
        if (auto exe = current_exe()) {
            const char* home = std::getenv("HOME");
            if (auto config = config_home_dir())
                enable_autostart_if_installed(*exe, home ? std::optional<std::string>(home) : std::nullopt, *config);
        }
    }
    // 2. The history shortcut: on KDE Plasma under Wayland through KWin's shortcut
    // service, elsewhere the X11 grab; a refused grab leaves the program without it.
    if (register_kde_shortcut(shell)) {
        shell->trace("SHORTCUT-GRAB kglobalaccel");
    } else {
        shell->hotkey = HotkeyGrab::install([shell] { on_history_shortcut(shell); });
        shell->trace(std::string("SHORTCUT-GRAB ") + (shell->hotkey && shell->hotkey->grabbed() ? "ok" : "refused"));
    }
    // 3. The tray.
    build_tray(shell);
    // 4. The event forwarder, before the engine can produce anything.
    shell->notifier = std::make_unique<LibnotifyNotifier>();
    std::thread([events = shell->engine->events, notifier = shell->notifier.get(), emitter = &shell->emitter] {
        if (events) forward_node_events(*events, *notifier, *emitter);
    }).detach();
    // 5. The engine's run loop.
    if (shell->engine->start_run_loop) shell->engine->start_run_loop();
    if (wants_history(shell->options.args)) on_history_shortcut(shell);
    // Second starts, handed over from now on.
    if (shell->options.instance) {
        shell->options.instance->serve([shell](Handover h) {
            on_main([shell, h = std::move(h)] { on_second_instance(shell, h); });
        });
    }
}

// The engine's parts, plugged in once start-up's engine steps are done and the page's
// load has been started (the set-up step would hold up both the first draw and the
// web process); the page calls that waited for them are answered in the order they
// came.
void attach_engine_when_ready(Shell* shell) {
    if (!shell->ready_engine || !shell->view_built || shell->engine) return;
    EngineParts& engine = *shell->ready_engine;
    shell->engine = &engine;
    shell->handle_command = engine.connect(*shell);
    setup_app(shell);
    auto quit_on_signal = +[](gpointer d) -> gboolean {
        static_cast<Shell*>(d)->trace("SIGNAL");
        gtk_main_quit();
        return G_SOURCE_REMOVE;
    };
    g_unix_signal_add(SIGTERM, quit_on_signal, shell);
    g_unix_signal_add(SIGINT, quit_on_signal, shell);
    shell->trace("READY");
    std::vector<std::pair<Call, Reply>> waiting;
    waiting.swap(shell->early_calls);
    for (auto& [call, reply] : waiting) shell->handle_command(call, std::move(reply));
}

// How a history item is typed into the window in front. In a Wayland session XTest
// reaches only X11 windows, so there it is the compositor's virtual keyboard (wlroots),
// else nothing: the item is then only copied and the page says to press Ctrl+V.
std::unique_ptr<PasteTarget> paste_target(const std::string& x11_display) {
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    if (!wayland || !*wayland) return std::make_unique<X11PasteTarget>(x11_display);
    std::string why;
    if (auto keyboard = WaylandPasteTarget::open(nullptr, why)) {
        std::fprintf(stderr, "morrowfeld: paste-back: the compositor's virtual keyboard\n");
        return keyboard;
    }
    std::fprintf(stderr, "morrowfeld: paste-back: none (%s); history items are copied for Ctrl+V\n", why.c_str());
    return std::make_unique<CopyOnlyPasteTarget>();
}

}  // namespace

int run_shell(ShellOptions options, std::shared_future<EngineParts*> engine) {
    // The shortcut, the active window and paste-back are X11's; under Wayland the
    // program runs through XWayland.
    gdk_set_allowed_backends("x11");
    if (!gtk_init_check(nullptr, nullptr)) {
        // A failure of the engine's steps comes first, as it would have without a window.
        engine.wait();
        std::fprintf(stderr, "error while running Morrowfeld: cannot open the X display\n");
        return 101;
    }
    auto* shell = new Shell();  // lives until the process ends; other threads hold it
    shell->options = std::move(options);
    shell->pending = std::make_unique<PendingSend>(find_send_arg(shell->options.args));
    const char* display = gdk_display_get_name(gdk_display_get_default());
    shell->paste = paste_target(display ? display : "");
    shell->has_paste_back = shell->paste->can_post_keys();
    // Waits on a thread of its own, so that the window is drawn meanwhile. Always
    // queued: `on_main` would run it on the calling thread before the loop runs.
    std::thread([shell, engine] {
        EngineParts* parts = engine.get();
        auto* ctx = new std::pair<Shell*, EngineParts*>(shell, parts);
        g_idle_add_full(
            G_PRIORITY_DEFAULT,
            [](gpointer d) -> gboolean {
                auto* c = static_cast<std::pair<Shell*, EngineParts*>*>(d);
                c->first->ready_engine = c->second;
                attach_engine_when_ready(c->first);
                return G_SOURCE_REMOVE;
            },
            ctx, [](gpointer d) { delete static_cast<std::pair<Shell*, EngineParts*>*>(d); });
    }).detach();
    follow_theme(shell);
    build_window(shell);
    gtk_main();
    // The listener goes first so that its socket file is removed.
    shell->options.instance.reset();
    return shell->exit_code;
}

int run_shell(ShellOptions options, EngineParts& engine) {
    std::promise<EngineParts*> ready;
    ready.set_value(&engine);
    return run_shell(std::move(options), ready.get_future().share());
}

}  // namespace ui::app
