/* A stand-in for the desktop's settings portal, for the theme tests: answers
 * org.freedesktop.appearance color-scheme (1 = dark, 2 = light) and announces a
 * switch to the other scheme on SIGUSR1. usage: test_portal SCHEME SECONDS */
#include <gio/gio.h>
#include <glib-unix.h>
#include <stdio.h>
#include <stdlib.h>

static const char introspection[] =
  "<node><interface name='org.freedesktop.portal.Settings'>"
  "<method name='Read'><arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='v' direction='out'/></method>"
  "<method name='ReadOne'><arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='v' direction='out'/></method>"
  "<signal name='SettingChanged'><arg type='s'/><arg type='s'/><arg type='v'/></signal>"
  "<property name='version' type='u' access='read'/>"
  "</interface></node>";

/* The current scheme, read by on_call and switched by flip. */
static guint32 scheme;
/* Saved when the connection comes up, so flip can emit on it. */
static GDBusConnection *bus;

/* Read and ReadOne both take (namespace, key); any other pair gets NotFound. */
static void on_call(GDBusConnection *c, const char *sender, const char *path, const char *iface,
                    const char *method, GVariant *params, GDBusMethodInvocation *inv, gpointer d) {
  (void)c; (void)sender; (void)path; (void)iface; (void)d;
  const char *ns, *key;
  g_variant_get(params, "(&s&s)", &ns, &key);
  if (!g_str_equal(ns, "org.freedesktop.appearance") || !g_str_equal(key, "color-scheme")) {
    g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.portal.Error.NotFound", "no such setting");
    return;
  }
  /* With scheme 1, ReadOne returns (<uint32 1>) and Read returns (<<uint32 1>>). */
  GVariant *value = g_variant_new_uint32(scheme);
  /* Read wraps the value once more than ReadOne. */
  if (g_str_equal(method, "Read")) value = g_variant_new_variant(value);
  g_dbus_method_invocation_return_value(inv, g_variant_new("(v)", value));
  /* The line is printed after the reply is queued. */
  printf("READ %s %u\n", method, scheme);
  fflush(stdout);
}
static GVariant *on_get(GDBusConnection *c, const char *s, const char *p, const char *i, const char *n, GError **e,
                        gpointer d) {
  (void)c; (void)s; (void)p; (void)i; (void)n; (void)e; (void)d;
  /* The version property always reads 2. */
  return g_variant_new_uint32(2);
}
static const GDBusInterfaceVTable vtable = {on_call, on_get, NULL, {0}};

static gboolean flip(gpointer d) {
  (void)d;
  /* Only 1 becomes 2, and anything else becomes 1, so a starting scheme of 0 flips to 1. */
  scheme = scheme == 1 ? 2 : 1;
  /* The signal carries a single variant, unlike Read's double wrap. */
  g_dbus_connection_emit_signal(bus, NULL, "/org/freedesktop/portal/desktop", "org.freedesktop.portal.Settings",
                                "SettingChanged",
                                g_variant_new("(ssv)", "org.freedesktop.appearance", "color-scheme",
                                              g_variant_new_uint32(scheme)), NULL);
  printf("CHANGED %u\n", scheme);
  fflush(stdout);
  /* Staying installed lets every SIGUSR1 flip the scheme again. */
  return G_SOURCE_CONTINUE;
}
static void on_bus(GDBusConnection *c, const char *name, gpointer d) {
  (void)name; (void)d;
  bus = c;
  GDBusNodeInfo *info = g_dbus_node_info_new_for_xml(introspection, NULL);
  g_dbus_connection_register_object(c, "/org/freedesktop/portal/desktop", info->interfaces[0], &vtable, NULL, NULL,
                                    NULL);
  g_dbus_node_info_unref(info);
}
static void on_name(GDBusConnection *c, const char *name, gpointer d) {
  (void)c; (void)d;
  printf("OWNED %s\n", name);
  fflush(stdout);
}
static gboolean stop(gpointer loop) { g_main_loop_quit(loop); return G_SOURCE_REMOVE; }
int main(int argc, char **argv) {
  /* Defaults to dark (1) for 60 seconds when arguments are missing. */
  scheme = argc > 1 ? (guint32)atoi(argv[1]) : 1;
  int secs = argc > 2 ? atoi(argv[2]) : 60;
  GMainLoop *loop = g_main_loop_new(NULL, FALSE);
  /* Without a replace flag, an existing portal keeps the name and OWNED is never printed. */
  g_bus_own_name(G_BUS_TYPE_SESSION, "org.freedesktop.portal.Desktop", G_BUS_NAME_OWNER_FLAGS_NONE, on_bus, on_name,
                 NULL, NULL, NULL);
  /* The GLib source runs flip from the main loop, not inside the signal handler. */
  g_unix_signal_add(SIGUSR1, flip, NULL);
  g_timeout_add_seconds((guint)secs, stop, loop);
  g_main_loop_run(loop);
  return 0;
}
