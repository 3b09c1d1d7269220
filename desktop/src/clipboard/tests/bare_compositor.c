/* A Wayland server that offers a seat and nothing else: a compositor without data
 * control, as GNOME's is, for the tests of what the program does there.
 *
 *   usage: bare_compositor SOCKET-NAME   (in $XDG_RUNTIME_DIR)
 *
 * Prints "READY" once clients can connect; ends on SIGTERM or SIGINT. Requests on
 * the seat are accepted and do nothing. */
#include <signal.h>
#include <stdio.h>
#include <wayland-server.h>

static void get_device(struct wl_client *client, struct wl_resource *seat, uint32_t id) {
    (void)client;
    (void)seat;
    (void)id;
}

static void release(struct wl_client *client, struct wl_resource *seat) {
    (void)client;
    wl_resource_destroy(seat);
}

static const struct wl_seat_interface seat_implementation = {get_device, get_device, get_device, release};

static void bind_seat(struct wl_client *client, void *data, uint32_t version, uint32_t id) {
    (void)data;
    struct wl_resource *seat = wl_resource_create(client, &wl_seat_interface, (int)version, id);
    if (!seat) {
        wl_client_post_no_memory(client);
        return;
    }
    wl_resource_set_implementation(seat, &seat_implementation, NULL, NULL);
    wl_seat_send_capabilities(seat, 0);
}

static int stop(int signal_number, void *data) {
    (void)signal_number;
    wl_display_terminate(data);
    return 0;
}

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: bare_compositor SOCKET-NAME\n");
        return 2;
    }
    struct wl_display *display = wl_display_create();
    if (!display || wl_display_add_socket(display, argv[1]) != 0) {
        fprintf(stderr, "bare_compositor: cannot listen on %s\n", argv[1]);
        return 1;
    }
    wl_global_create(display, &wl_seat_interface, 5, NULL, bind_seat);
    struct wl_event_loop *loop = wl_display_get_event_loop(display);
    struct wl_event_source *term = wl_event_loop_add_signal(loop, SIGTERM, stop, display);
    struct wl_event_source *intr = wl_event_loop_add_signal(loop, SIGINT, stop, display);
    puts("READY");
    fflush(stdout);
    wl_display_run(display);
    wl_event_source_remove(term);
    wl_event_source_remove(intr);
    wl_display_destroy(display);
    return 0;
}
