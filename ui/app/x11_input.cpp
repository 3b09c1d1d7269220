#include "x11_input.hpp"

#include <unistd.h>

#include <chrono>
#include <thread>

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

namespace ui::app {

namespace {

struct DisplayCloser {
    void operator()(Display* d) const noexcept { XCloseDisplay(d); }
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

Display* gdk_xdisplay() {
    GdkDisplay* gd = gdk_display_get_default();
    if (!gd || !GDK_IS_X11_DISPLAY(gd)) return nullptr;
    return gdk_x11_display_get_xdisplay(gd);
}

// One 32-bit-format property value of `w`, as Xlib hands it (a long).
std::optional<unsigned long> card_property(Display* dpy, Window w, const char* name, Atom type) {
    Atom prop = XInternAtom(dpy, name, True);
    if (prop == None) return std::nullopt;
    Atom actual = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(dpy, w, prop, 0, 1, False, type, &actual, &format, &count, &after, &data) != Success)
        return std::nullopt;
    std::optional<unsigned long> out;
    if (data && actual == type && format == 32 && count == 1) out = *reinterpret_cast<unsigned long*>(data);
    if (data) XFree(data);
    return out;
}

std::optional<unsigned long> active_window(Display* dpy) {
    auto w = card_property(dpy, DefaultRootWindow(dpy), "_NET_ACTIVE_WINDOW", XA_WINDOW);
    if (!w || *w == None) return std::nullopt;
    return w;
}

unsigned int numlock_mask(Display* dpy) {
    unsigned int mask = 0;
    XModifierKeymap* map = XGetModifierMapping(dpy);
    if (!map) return 0;
    KeyCode num = XKeysymToKeycode(dpy, XK_Num_Lock);
    for (int mod = 0; mod < 8; ++mod)
        for (int k = 0; k < map->max_keypermod; ++k)
            if (num != 0 && map->modifiermap[mod * map->max_keypermod + k] == num) mask = 1u << mod;
    XFreeModifiermap(map);
    return mask;
}

}  // namespace

struct HotkeyGrab::State {
    std::function<void()> on_press;
    KeyCode keycode = 0;
    unsigned int numlock = 0;
};

namespace {

GdkFilterReturn hotkey_filter(GdkXEvent* xevent, GdkEvent*, gpointer data) {
    auto* s = static_cast<HotkeyGrab::State*>(data);
    auto* ev = static_cast<XEvent*>(xevent);
    if (ev->type != KeyPress && ev->type != KeyRelease) return GDK_FILTER_CONTINUE;
    if (ev->xkey.keycode != s->keycode) return GDK_FILTER_CONTINUE;
    unsigned int relevant = ev->xkey.state & ~(LockMask | s->numlock);
    if (relevant != (Mod4Mask | ShiftMask)) return GDK_FILTER_CONTINUE;
    if (ev->type == KeyPress) s->on_press();
    return GDK_FILTER_REMOVE;
}

}  // namespace

HotkeyGrab::HotkeyGrab(std::unique_ptr<State> s, bool grabbed) : state_(std::move(s)), grabbed_(grabbed) {}

HotkeyGrab::~HotkeyGrab() {
    gdk_window_remove_filter(gdk_get_default_root_window(), hotkey_filter, state_.get());
    Display* dpy = gdk_xdisplay();
    if (dpy && grabbed_) {
        GdkDisplay* gd = gdk_display_get_default();
        gdk_x11_display_error_trap_push(gd);
        for (unsigned int extra : {0u, unsigned(LockMask), state_->numlock, state_->numlock | LockMask})
            XUngrabKey(dpy, state_->keycode, Mod4Mask | ShiftMask | extra, DefaultRootWindow(dpy));
        gdk_x11_display_error_trap_pop_ignored(gd);
    }
}

std::unique_ptr<HotkeyGrab> HotkeyGrab::install(std::function<void()> on_press) {
    Display* dpy = gdk_xdisplay();
    if (!dpy) return nullptr;
    auto s = std::make_unique<State>();
    s->on_press = std::move(on_press);
    s->keycode = XKeysymToKeycode(dpy, XK_v);
    s->numlock = numlock_mask(dpy);
    if (s->keycode == 0) return nullptr;
    GdkDisplay* gd = gdk_display_get_default();
    gdk_x11_display_error_trap_push(gd);
    for (unsigned int extra : {0u, unsigned(LockMask), s->numlock, s->numlock | LockMask})
        XGrabKey(dpy, s->keycode, Mod4Mask | ShiftMask | extra, DefaultRootWindow(dpy), False, GrabModeAsync,
                 GrabModeAsync);
    XSync(dpy, False);
    // BadAccess: another client holds the combination; the shortcut stays off.
    bool grabbed = gdk_x11_display_error_trap_pop(gd) == 0;
    gdk_window_add_filter(gdk_get_default_root_window(), hotkey_filter, s.get());
    return std::unique_ptr<HotkeyGrab>(new HotkeyGrab(std::move(s), grabbed));
}

std::optional<unsigned long> active_foreign_window() {
    Display* dpy = gdk_xdisplay();
    if (!dpy) return std::nullopt;
    GdkDisplay* gd = gdk_display_get_default();
    gdk_x11_display_error_trap_push(gd);
    std::optional<unsigned long> w = active_window(dpy);
    std::optional<unsigned long> pid;
    if (w) pid = card_property(dpy, *w, "_NET_WM_PID", XA_CARDINAL);
    gdk_x11_display_error_trap_pop_ignored(gd);
    if (!w) return std::nullopt;
    if (pid && *pid == static_cast<unsigned long>(::getpid())) return std::nullopt;
    // A window of ours without the pid property: compare with our toplevels.
    GList* tops = gtk_window_list_toplevels();
    bool ours = false;
    for (GList* l = tops; l; l = l->next) {
        GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(l->data));
        if (gw && GDK_IS_X11_WINDOW(gw) && gdk_x11_window_get_xid(gw) == *w) ours = true;
    }
    g_list_free(tops);
    if (ours) return std::nullopt;
    return w;
}

X11PasteTarget::X11PasteTarget(std::string display_name) : display_name_(std::move(display_name)) {}

bool X11PasteTarget::can_post_keys() {
    if (!has_xtest_) {
        DisplayPtr dpy(XOpenDisplay(display_name_.empty() ? nullptr : display_name_.c_str()));
        int ev = 0, err = 0, major = 0, minor = 0;
        has_xtest_ = dpy && XTestQueryExtension(dpy.get(), &ev, &err, &major, &minor);
    }
    return *has_xtest_;
}

namespace {

// Every request here goes to the root window or to XTest, so a target window that
// has gone away raises no X error on this connection.
void paste_thread(std::string display_name, std::optional<unsigned long> target) {
    using namespace std::chrono_literals;
    DisplayPtr dpy(XOpenDisplay(display_name.empty() ? nullptr : display_name.c_str()));
    if (!dpy) return;
    Display* d = dpy.get();
    // The keyboard focus when the paste begins: our own window's, which is being
    // hidden. The window manager names the new active window a moment before it
    // moves the focus, so "in front" also needs the focus to have left ours.
    Window start_focus = None;
    int revert = 0;
    XGetInputFocus(d, &start_focus, &revert);
    auto focus_moved = [&] {
        Window f = None;
        XGetInputFocus(d, &f, &revert);
        return f != None && f != PointerRoot && f != start_focus;
    };
    if (target) {
        Window root = DefaultRootWindow(d);
        XEvent ev{};
        ev.xclient.type = ClientMessage;
        ev.xclient.window = *target;
        ev.xclient.message_type = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
        ev.xclient.format = 32;
        ev.xclient.data.l[0] = 2;  // source: a pager-like request, honoured without focus-stealing rules
        ev.xclient.data.l[1] = CurrentTime;
        ev.xclient.data.l[2] = static_cast<long>(active_window(d).value_or(None));
        XSendEvent(d, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &ev);
        XFlush(d);
        bool front = false;
        for (int i = 0; i < 25 && !front; ++i) {
            front = active_window(d) == target && focus_moved();
            if (!front) std::this_thread::sleep_for(10ms);
        }
        if (!front) std::this_thread::sleep_for(80ms);
    }
    KeyCode ctrl = XKeysymToKeycode(d, XK_Control_L);
    KeyCode v = XKeysymToKeycode(d, XK_v);
    if (ctrl == 0 || v == 0) return;
    XTestFakeKeyEvent(d, ctrl, True, CurrentTime);
    XTestFakeKeyEvent(d, v, True, CurrentTime);
    XTestFakeKeyEvent(d, v, False, CurrentTime);
    XTestFakeKeyEvent(d, ctrl, False, CurrentTime);
    XSync(d, False);
}

}  // namespace

void X11PasteTarget::paste_into(std::optional<unsigned long> window) {
    try {
        std::thread(paste_thread, display_name_, window).detach();
    } catch (const std::system_error&) {
        // No thread: the item stays on the clipboard for a paste by hand.
    }
}

}  // namespace ui::app
