#include "wayland_input.hpp"

#include <linux/input-event-codes.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>
#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "virtual-keyboard-unstable-v1-client-protocol.h"

namespace ui::app {
namespace {

using namespace std::chrono_literals;

// How long the compositor gets to move the focus back once the history window hides.
constexpr auto FOCUS_WAIT = 150ms;
// How long open waits for the seat's keymap.
constexpr int KEYMAP_ROUNDTRIPS = 3;

struct XkbContext {
    void operator()(xkb_context* c) const noexcept { xkb_context_unref(c); }
};
struct XkbKeymap {
    void operator()(xkb_keymap* k) const noexcept { xkb_keymap_unref(k); }
};

std::uint32_t now_ms() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<std::uint32_t>(t.tv_sec * 1000 + t.tv_nsec / 1000000);
}

// The evdev code of the key that gives `sym` at the first level of the first layout.
std::optional<std::uint32_t> key_for(xkb_keymap* keymap, xkb_keysym_t sym) {
    for (xkb_keycode_t kc = xkb_keymap_min_keycode(keymap); kc <= xkb_keymap_max_keycode(keymap); ++kc) {
        const xkb_keysym_t* syms = nullptr;
        const int n = xkb_keymap_key_get_syms_by_level(keymap, kc, 0, 0, &syms);
        for (int i = 0; i < n; ++i)
            if (syms[i] == sym && kc >= 8) return kc - 8;  // xkb codes are evdev codes + 8
    }
    return std::nullopt;
}

}  // namespace

struct WaylandPasteTarget::Impl {
    wl_display* display = nullptr;
    wl_registry* registry = nullptr;
    wl_seat* seat = nullptr;
    std::uint32_t seat_caps = 0;
    zwp_virtual_keyboard_manager_v1* manager = nullptr;
    zwp_virtual_keyboard_v1* keyboard = nullptr;
    std::string seat_keymap;  // the seat's keymap text, when it has a keyboard

    std::uint32_t ctrl_key = KEY_LEFTCTRL;
    std::uint32_t v_key = KEY_V;
    std::uint32_t ctrl_mask = 0;

    std::mutex mutex;
    std::condition_variable cv;
    int requested = 0;
    bool stop = false;
    std::thread thread;

    static void global(void* data, wl_registry* r, std::uint32_t name, const char* iface, std::uint32_t version) {
        auto* m = static_cast<Impl*>(data);
        if (std::strcmp(iface, wl_seat_interface.name) == 0 && !m->seat) {
            m->seat = static_cast<wl_seat*>(wl_registry_bind(r, name, &wl_seat_interface, std::min(version, 4u)));
            static const wl_seat_listener seat_listener{
                [](void* d, wl_seat*, std::uint32_t caps) { static_cast<Impl*>(d)->seat_caps = caps; },
                [](void*, wl_seat*, const char*) {}};
            wl_seat_add_listener(m->seat, &seat_listener, m);
        } else if (std::strcmp(iface, zwp_virtual_keyboard_manager_v1_interface.name) == 0 && !m->manager) {
            m->manager = static_cast<zwp_virtual_keyboard_manager_v1*>(
                wl_registry_bind(r, name, &zwp_virtual_keyboard_manager_v1_interface, 1));
        }
    }

    static void keymap_event(void* data, wl_keyboard*, std::uint32_t format, std::int32_t fd, std::uint32_t size) {
        auto* m = static_cast<Impl*>(data);
        if (format == WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1 && size > 0 && size < (64u << 20)) {
            void* p = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
            if (p != MAP_FAILED) {
                m->seat_keymap.assign(static_cast<const char*>(p), strnlen(static_cast<const char*>(p), size));
                munmap(p, size);
            }
        }
        close(fd);
    }

    // The seat's keymap, when the seat has a keyboard; empty otherwise.
    void take_seat_keymap() {
        if (!(seat_caps & WL_SEAT_CAPABILITY_KEYBOARD)) return;
        wl_keyboard* kb = wl_seat_get_keyboard(seat);
        static const wl_keyboard_listener keyboard_listener{
            keymap_event,
            [](void*, wl_keyboard*, std::uint32_t, wl_surface*, wl_array*) {},
            [](void*, wl_keyboard*, std::uint32_t, wl_surface*) {},
            [](void*, wl_keyboard*, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t) {},
            [](void*, wl_keyboard*, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t) {},
            [](void*, wl_keyboard*, std::int32_t, std::int32_t) {}};
        wl_keyboard_add_listener(kb, &keyboard_listener, this);
        for (int i = 0; i < KEYMAP_ROUNDTRIPS && seat_keymap.empty(); ++i)
            if (wl_display_roundtrip(display) < 0) break;
        if (wl_keyboard_get_version(kb) >= WL_KEYBOARD_RELEASE_SINCE_VERSION) wl_keyboard_release(kb);
        else wl_keyboard_destroy(kb);
    }

    // Makes the keyboard and gives it the keymap; false when no keymap can be had.
    bool make_keyboard(std::string& why) {
        std::unique_ptr<xkb_context, XkbContext> ctx(xkb_context_new(XKB_CONTEXT_NO_FLAGS));
        if (!ctx) {
            why = "xkbcommon could not start";
            return false;
        }
        std::unique_ptr<xkb_keymap, XkbKeymap> keymap;
        if (!seat_keymap.empty())
            keymap.reset(xkb_keymap_new_from_string(ctx.get(), seat_keymap.c_str(), XKB_KEYMAP_FORMAT_TEXT_V1,
                                                    XKB_KEYMAP_COMPILE_NO_FLAGS));
        if (!keymap) keymap.reset(xkb_keymap_new_from_names(ctx.get(), nullptr, XKB_KEYMAP_COMPILE_NO_FLAGS));
        if (!keymap) {
            why = "xkbcommon could not build a keymap";
            return false;
        }
        const auto v = key_for(keymap.get(), XKB_KEY_v);
        const auto ctrl = key_for(keymap.get(), XKB_KEY_Control_L);
        const xkb_mod_index_t ctrl_index = xkb_keymap_mod_get_index(keymap.get(), XKB_MOD_NAME_CTRL);
        if (!v || !ctrl || ctrl_index == XKB_MOD_INVALID) {
            why = "the keymap has no Control or no v key";
            return false;
        }
        v_key = *v;
        ctrl_key = *ctrl;
        ctrl_mask = 1u << ctrl_index;
        std::unique_ptr<char, decltype(&std::free)> text(xkb_keymap_get_as_string(keymap.get(), XKB_KEYMAP_FORMAT_TEXT_V1),
                                                         &std::free);
        if (!text) {
            why = "xkbcommon could not write the keymap";
            return false;
        }
        const std::size_t size = std::strlen(text.get()) + 1;
        const int fd = memfd_create("morrowfeld-keymap", MFD_CLOEXEC);
        if (fd < 0) {
            why = "no memory file for the keymap";
            return false;
        }
        bool written = true;
        for (std::size_t off = 0; off < size && written;) {
            const auto n = write(fd, text.get() + off, size - off);
            written = n > 0;
            if (written) off += static_cast<std::size_t>(n);
        }
        if (!written) {
            close(fd);
            why = "the keymap could not be written";
            return false;
        }
        keyboard = zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(manager, seat);
        zwp_virtual_keyboard_v1_keymap(keyboard, WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1, fd, static_cast<std::uint32_t>(size));
        close(fd);  // libwayland sent a copy
        return wl_display_roundtrip(display) >= 0;
    }

    void type_ctrl_v() {
        const std::uint32_t t = now_ms();
        zwp_virtual_keyboard_v1_key(keyboard, t, ctrl_key, WL_KEYBOARD_KEY_STATE_PRESSED);
        zwp_virtual_keyboard_v1_modifiers(keyboard, ctrl_mask, 0, 0, 0);
        zwp_virtual_keyboard_v1_key(keyboard, t + 1, v_key, WL_KEYBOARD_KEY_STATE_PRESSED);
        zwp_virtual_keyboard_v1_key(keyboard, t + 2, v_key, WL_KEYBOARD_KEY_STATE_RELEASED);
        zwp_virtual_keyboard_v1_key(keyboard, t + 3, ctrl_key, WL_KEYBOARD_KEY_STATE_RELEASED);
        zwp_virtual_keyboard_v1_modifiers(keyboard, 0, 0, 0, 0);
        // Also takes in whatever the compositor sent meanwhile.
        wl_display_roundtrip(display);
    }

    void paste_loop() {
        std::unique_lock lock(mutex);
        for (;;) {
            cv.wait(lock, [&] { return stop || requested > 0; });
            if (stop) return;
            requested = 0;
            // A stop request cuts the wait for the focus short.
            if (cv.wait_for(lock, FOCUS_WAIT, [&] { return stop; })) return;
            lock.unlock();
            type_ctrl_v();
            lock.lock();
        }
    }

    void tear_down() {
        if (keyboard) zwp_virtual_keyboard_v1_destroy(keyboard);
        if (manager) zwp_virtual_keyboard_manager_v1_destroy(manager);
        if (seat) wl_seat_destroy(seat);
        if (registry) wl_registry_destroy(registry);
        if (display) {
            wl_display_flush(display);
            wl_display_disconnect(display);
        }
        keyboard = nullptr;
        manager = nullptr;
        seat = nullptr;
        registry = nullptr;
        display = nullptr;
    }
};

std::unique_ptr<WaylandPasteTarget> WaylandPasteTarget::open(const char* display, std::string& why) {
    auto impl = std::make_unique<Impl>();
    impl->display = wl_display_connect(display);
    if (!impl->display) {
        why = "no Wayland compositor could be reached";
        return nullptr;
    }
    struct Guard {
        Impl* m;
        ~Guard() {
            if (m) m->tear_down();
        }
    } guard{impl.get()};
    static const wl_registry_listener registry_listener{Impl::global, [](void*, wl_registry*, std::uint32_t) {}};
    impl->registry = wl_display_get_registry(impl->display);
    wl_registry_add_listener(impl->registry, &registry_listener, impl.get());
    // Globals, then the seat's capabilities.
    if (wl_display_roundtrip(impl->display) < 0 || wl_display_roundtrip(impl->display) < 0) {
        why = "the Wayland compositor hung up";
        return nullptr;
    }
    if (!impl->manager) {
        why = "the compositor offers no zwp_virtual_keyboard_manager_v1";
        return nullptr;
    }
    if (!impl->seat) {
        why = "the compositor offers no wl_seat";
        return nullptr;
    }
    impl->take_seat_keymap();
    if (!impl->make_keyboard(why)) return nullptr;
    guard.m = nullptr;
    Impl* raw = impl.get();
    impl->thread = std::thread([raw] { raw->paste_loop(); });
    return std::make_unique<WaylandPasteTarget>(std::move(impl));
}

WaylandPasteTarget::WaylandPasteTarget(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

WaylandPasteTarget::~WaylandPasteTarget() {
    {
        std::lock_guard lock(impl_->mutex);
        impl_->stop = true;
    }
    impl_->cv.notify_all();
    impl_->thread.join();
    impl_->tear_down();
}

bool WaylandPasteTarget::can_post_keys() { return true; }

void WaylandPasteTarget::paste_into(std::optional<unsigned long>) {
    {
        std::lock_guard lock(impl_->mutex);
        ++impl_->requested;
    }
    impl_->cv.notify_all();
}

}  // namespace ui::app
