/* A minimal StatusNotifierWatcher for the tray tests: owns the watcher's name on
 * the session bus, accepts every item, says a host is present and prints
 * "ITEM <bus name> <object path>" for each registration. Ends after SECONDS. */
#include <gio/gio.h>
#include <stdio.h>
#include <stdlib.h>

static const char introspection[] =
  "<node><interface name='org.kde.StatusNotifierWatcher'>"
  "<method name='RegisterStatusNotifierItem'><arg type='s' direction='in'/></method>"
  "<method name='RegisterStatusNotifierHost'><arg type='s' direction='in'/></method>"
  "<property name='RegisteredStatusNotifierItems' type='as' access='read'/>"
  "<property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
  "<property name='ProtocolVersion' type='i' access='read'/>"
  "<signal name='StatusNotifierItemRegistered'><arg type='s'/></signal>"
  "<signal name='StatusNotifierItemUnregistered'><arg type='s'/></signal>"
  "<signal name='StatusNotifierHostRegistered'/>"
  "</interface></node>";

/* Holds one "<bus name><object path>" string per registration in arrival order, with duplicates
   kept; the strings are freed with the array. */
static GPtrArray *items;

static void on_call(GDBusConnection *c, const char *sender, const char *path, const char *iface,
                    const char *method, GVariant *params, GDBusMethodInvocation *inv, gpointer d) {
  (void)path; (void)iface; (void)d;
  /* Host registration and any other call get an empty reply with no effect. */
  if (g_str_equal(method, "RegisterStatusNotifierItem")) {
    const char *s;
    g_variant_get(params, "(&s)", &s);
    /* An argument starting with "/" is a path on the caller's connection, and anything else is
       taken as a bus name with the default path: ":1.42" sending "/x/Item" is stored as
       ":1.42/x/Item". */
    const char *object = s[0] == '/' ? s : "/StatusNotifierItem";
    g_ptr_array_add(items, g_strconcat(sender, object, NULL));
    printf("ITEM %s %s\n", sender, object);
    fflush(stdout);
    /* The signal names only the sender, whatever path was registered. */
    g_dbus_connection_emit_signal(c, NULL, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                                  "StatusNotifierItemRegistered", g_variant_new("(s)", sender), NULL);
  }
  g_dbus_method_invocation_return_value(inv, NULL);
}

static GVariant *on_get(GDBusConnection *c, const char *sender, const char *path, const char *iface,
                        const char *name, GError **e, gpointer d) {
  (void)c; (void)sender; (void)path; (void)iface; (void)e; (void)d;
  /* A host is always reported present, so items believe they are shown. */
  if (g_str_equal(name, "IsStatusNotifierHostRegistered")) return g_variant_new_boolean(TRUE);
  /* ProtocolVersion always reads 0. */
  if (g_str_equal(name, "ProtocolVersion")) return g_variant_new_int32(0);
  /* Any other property gets the registered list, built fresh on each read. */
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
  for (guint i = 0; i < items->len; i++) g_variant_builder_add(&b, "s", (const char *)items->pdata[i]);
  return g_variant_builder_end(&b);
}

static const GDBusInterfaceVTable vtable = {on_call, on_get, NULL, {0}};

static void on_bus(GDBusConnection *c, const char *name, gpointer d) {
  (void)name; (void)d;
  GDBusNodeInfo *info = g_dbus_node_info_new_for_xml(introspection, NULL);
  g_dbus_connection_register_object(c, "/StatusNotifierWatcher", info->interfaces[0], &vtable, NULL, NULL, NULL);
  g_dbus_node_info_unref(info);
}
static void on_name(GDBusConnection *c, const char *name, gpointer d) {
  (void)c; (void)d;
  printf("OWNED %s\n", name);
  fflush(stdout);
}
/* Reached if the name cannot be taken or is lost; the loop ends early. */
static void on_lost(GDBusConnection *c, const char *name, gpointer loop) {
  (void)c;
  printf("LOST %s\n", name);
  g_main_loop_quit(loop);
}
static gboolean stop(gpointer loop) { g_main_loop_quit(loop); return G_SOURCE_REMOVE; }

int main(int argc, char **argv) {
  /* Runs for 60 seconds when no argument is given. */
  int secs = argc > 1 ? atoi(argv[1]) : 60;
  items = g_ptr_array_new_with_free_func(g_free);
  GMainLoop *loop = g_main_loop_new(NULL, FALSE);
  /* The loop is passed as user data so on_lost can stop it; with no replace flag, an existing
     watcher keeps the name. */
  g_bus_own_name(G_BUS_TYPE_SESSION, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE, on_bus, on_name,
                 on_lost, loop, NULL);
  g_timeout_add_seconds((guint)secs, stop, loop);
  g_main_loop_run(loop);
  return 0;
}
