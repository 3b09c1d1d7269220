// A small Wayland client for the clipboard latency bench: each line read on stdin
// becomes the selection it sets through data control (no surface), and it prints
// "OWNED <ns>" (CLOCK_MONOTONIC, the clock the bench reads) just before the request
// goes to the compositor, so no process start is timed. It serves its text under the
// usual text types until another client takes the selection or the next line comes.
// Prints "READY" once bound; ends at end of input or after SECONDS.
//
//   wayland_owner SECONDS
//
// One thread; the connection belongs to it.
#include <poll.h>
#include <time.h>
#include <unistd.h>
#include <wayland-client.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "wlr-data-control-unstable-v1-client-protocol.h"

namespace {

long long now_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

struct State {
    wl_seat* seat = nullptr;
    zwlr_data_control_manager_v1* manager = nullptr;
    zwlr_data_control_source_v1* source = nullptr;
    std::string text;
    std::vector<zwlr_data_control_offer_v1*> offers;  // never read; let go at the end
};

const char* const TYPES[] = {"text/plain;charset=utf-8", "text/plain", "UTF8_STRING", "TEXT", "STRING"};

void send(void* data, zwlr_data_control_source_v1* source, const char*, std::int32_t fd) {
    auto* s = static_cast<State*>(data);
    if (source == s->source) {
        std::size_t off = 0;
        while (off < s->text.size()) {
            const auto n = ::write(fd, s->text.data() + off, s->text.size() - off);
            if (n <= 0) break;
            off += static_cast<std::size_t>(n);
        }
    }
    ::close(fd);
}

void cancelled(void* data, zwlr_data_control_source_v1* source) {
    auto* s = static_cast<State*>(data);
    if (source == s->source) s->source = nullptr;
    zwlr_data_control_source_v1_destroy(source);
}

}  // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
    wl_display* display = wl_display_connect(nullptr);
    if (!display) {
        std::fprintf(stderr, "wayland_owner: no compositor\n");
        return 1;
    }
    State s;
    static const wl_registry_listener registry_listener{
        [](void* data, wl_registry* r, std::uint32_t name, const char* iface, std::uint32_t) {
            auto* st = static_cast<State*>(data);
            if (std::strcmp(iface, "wl_seat") == 0 && !st->seat)
                st->seat = static_cast<wl_seat*>(wl_registry_bind(r, name, &wl_seat_interface, 1));
            if (std::strcmp(iface, "zwlr_data_control_manager_v1") == 0)
                st->manager = static_cast<zwlr_data_control_manager_v1*>(
                    wl_registry_bind(r, name, &zwlr_data_control_manager_v1_interface, 1));
        },
        [](void*, wl_registry*, std::uint32_t) {}};
    wl_registry* registry = wl_display_get_registry(display);
    wl_registry_add_listener(registry, &registry_listener, &s);
    wl_display_roundtrip(display);
    if (!s.seat || !s.manager) {
        std::fprintf(stderr, "wayland_owner: no seat or no zwlr_data_control_manager_v1\n");
        return 1;
    }
    auto* device = zwlr_data_control_manager_v1_get_data_device(s.manager, s.seat);
    static const zwlr_data_control_device_v1_listener device_listener{
        [](void* data, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer) {
            static_cast<State*>(data)->offers.push_back(offer);
        },
        [](void*, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1*) {},
        [](void*, zwlr_data_control_device_v1*) {},
        [](void*, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1*) {}};
    zwlr_data_control_device_v1_add_listener(device, &device_listener, &s);
    wl_display_roundtrip(display);
    std::puts("READY");
    std::fflush(stdout);

    static const zwlr_data_control_source_v1_listener source_listener{send, cancelled};
    const long long end = now_ns() + static_cast<long long>(seconds) * 1000000000LL;
    std::string pending;
    bool open = true;
    while (open && now_ns() < end) {
        while (wl_display_prepare_read(display) != 0) wl_display_dispatch_pending(display);
        wl_display_flush(display);
        pollfd p[2] = {{wl_display_get_fd(display), POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
        if (::poll(p, 2, 200) > 0 && (p[0].revents & POLLIN)) wl_display_read_events(display);
        else wl_display_cancel_read(display);
        wl_display_dispatch_pending(display);
        if (!(p[1].revents & (POLLIN | POLLHUP))) continue;
        char buf[4096];
        const auto n = ::read(STDIN_FILENO, buf, sizeof buf);
        if (n <= 0) {
            open = false;
            continue;
        }
        pending.append(buf, static_cast<std::size_t>(n));
        for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n')) {
            s.text = pending.substr(0, nl);
            pending.erase(0, nl + 1);
            // The previous source stays until the compositor cancels it: destroying it
            // first would clear the clipboard in between.
            s.source = zwlr_data_control_manager_v1_create_data_source(s.manager);
            zwlr_data_control_source_v1_add_listener(s.source, &source_listener, &s);
            for (const char* t : TYPES) zwlr_data_control_source_v1_offer(s.source, t);
            const long long stamp = now_ns();
            zwlr_data_control_device_v1_set_selection(device, s.source);
            wl_display_flush(display);
            std::printf("OWNED %lld\n", stamp);
            std::fflush(stdout);
        }
    }
    wl_display_roundtrip(display);
    for (auto* offer : s.offers) zwlr_data_control_offer_v1_destroy(offer);
    if (s.source) zwlr_data_control_source_v1_destroy(s.source);
    zwlr_data_control_device_v1_destroy(device);
    zwlr_data_control_manager_v1_destroy(s.manager);
    wl_seat_destroy(s.seat);
    wl_registry_destroy(registry);
    wl_display_disconnect(display);
    return 0;
}
