/* Stand-ins for desktop services on the session bus, for the desktop tests.
 *   test_bus_stub hung-notifications SECONDS   owns org.freedesktop.Notifications and
 *                                              never answers Notify (a hung daemon)
 *   test_bus_stub file-manager SECONDS         owns org.freedesktop.FileManager1 and
 *                                              prints "SHOW <uri>" for each ShowItems
 *   test_bus_stub hung-secrets SECONDS         owns org.freedesktop.secrets and never
 *                                              answers any call to it (a hung keyring),
 *                                              printing "HELD <member>" for each
 *   test_bus_stub kglobalaccel SECONDS         owns org.kde.kglobalaccel: prints
 *                                              "REGISTER <component> <action>" and
 *                                              "SHORTCUT <component> <action> <keys>",
 *                                              gives each component the path
 *                                              /component/<name>, whose invokeShortcut
 *                                              (a test hook, as KDE's own has) emits
 *                                              globalShortcutPressed
 * Each prints "OWNED <name>" once it holds its name, and ends after SECONDS. */
#include <gio/gio.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Notify's fourth input (index 3) is the summary that on_call prints. */
static const char notifications_xml[] =
  "<node><interface name='org.freedesktop.Notifications'>"
  "<method name='Notify'><arg type='s' direction='in'/><arg type='u' direction='in'/><arg type='s' direction='in'/>"
  "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='as' direction='in'/>"
  "<arg type='a{sv}' direction='in'/><arg type='i' direction='in'/><arg type='u' direction='out'/></method>"
  "<method name='GetServerInformation'><arg type='s' direction='out'/><arg type='s' direction='out'/>"
  "<arg type='s' direction='out'/><arg type='s' direction='out'/></method>"
  "<method name='GetCapabilities'><arg type='as' direction='out'/></method>"
  "</interface></node>";
static const char file_manager_xml[] =
  "<node><interface name='org.freedesktop.FileManager1'>"
  "<method name='ShowItems'><arg type='as' direction='in'/><arg type='s' direction='in'/></method>"
  "<method name='ShowFolders'><arg type='as' direction='in'/><arg type='s' direction='in'/></method>"
  "</interface></node>";

/* setShortcut's reply echoes the key list it was given. */
static const char kglobalaccel_xml[] =
  "<node><interface name='org.kde.KGlobalAccel'>"
  "<method name='doRegister'><arg type='as' direction='in'/></method>"
  "<method name='setShortcut'><arg type='as' direction='in'/><arg type='ai' direction='in'/>"
  "<arg type='u' direction='in'/><arg type='ai' direction='out'/></method>"
  "<method name='getComponent'><arg type='s' direction='in'/><arg type='o' direction='out'/></method>"
  "</interface></node>";
static const char component_xml[] =
  "<node><interface name='org.kde.kglobalaccel.Component'>"
  "<method name='invokeShortcut'><arg type='s' direction='in'/></method>"
  "<signal name='globalShortcutPressed'><arg type='s'/><arg type='s'/><arg type='x'/></signal>"
  "</interface></node>";

/* Holds a reference to each unanswered Notify invocation so that it stays alive until the process
   ends. */
static GPtrArray *held;  /* invocations a hung daemon never answers */

/* Handles both the accelerator object and its component objects, choosing by method name;
   doRegister and setShortcut share the id-array parsing below. */
static void on_kglobalaccel(GDBusConnection *c, const char *path, const char *method, GVariant *params,
                            GDBusMethodInvocation *inv) {
  if (g_str_equal(method, "invokeShortcut")) {
    const char *action;
    g_variant_get(params, "(&s)", &action);
    /* The component is the last path segment: "/component/morrowfeld" gives "morrowfeld". */
    const char *component = strrchr(path, '/') + 1;
    g_dbus_connection_emit_signal(c, NULL, path, "org.kde.kglobalaccel.Component", "globalShortcutPressed",
                                  g_variant_new("(ssx)", component, action, (gint64)0), NULL);
    g_dbus_method_invocation_return_value(inv, NULL);
    return;
  }
  if (g_str_equal(method, "getComponent")) {
    const char *component;
    g_variant_get(params, "(&s)", &component);
    /* The path is built from the requested name, so "morrowfeld" maps to "/component/morrowfeld",
       the one component path that on_bus registers. */
    char *object = g_strdup_printf("/component/%s", component);
    g_dbus_method_invocation_return_value(inv, g_variant_new("(o)", object));
    g_free(object);
    return;
  }
  GVariantIter *ids;
  const char *component = NULL, *action = NULL;
  g_variant_get_child(params, 0, "as", &ids);
  /* The id array's first entry is the component and its second is the action. */
  g_variant_iter_next(ids, "&s", &component);
  g_variant_iter_next(ids, "&s", &action);
  if (g_str_equal(method, "doRegister")) {
    printf("REGISTER %s %s\n", component, action);
    g_dbus_method_invocation_return_value(inv, NULL);
  } else {
    /* The second argument is the key list, printed in hex and returned unchanged as the reply. */
    GVariant *keys = g_variant_get_child_value(params, 1);
    printf("SHORTCUT %s %s", component, action);
    for (gsize i = 0; i < g_variant_n_children(keys); i++) {
      gint32 key;
      g_variant_get_child(keys, i, "i", &key);
      printf(" 0x%x", (unsigned)key);
    }
    printf("\n");
    g_dbus_method_invocation_return_value(inv, g_variant_new("(@ai)", keys));
    g_variant_unref(keys);
  }
  g_variant_iter_free(ids);
  /* Output is flushed after each call so a test reading the pipe sees the line at once. */
  fflush(stdout);
}

/* The one handler for every mode's objects; it routes by interface name. */
static void on_call(GDBusConnection *c, const char *sender, const char *path, const char *iface, const char *method,
                    GVariant *params, GDBusMethodInvocation *inv, gpointer d) {
  (void)c; (void)sender; (void)path; (void)d;
  /* Both the accelerator and component interfaces begin with "org.kde.". */
  if (g_str_has_prefix(iface, "org.kde.")) {
    on_kglobalaccel(c, path, method, params, inv);
    return;
  }
  if (g_str_equal(iface, "org.freedesktop.Notifications")) {
    /* A hung daemon: no call is ever answered. */
    if (g_str_equal(method, "Notify")) {
      const char *summary;
      g_variant_get_child(params, 3, "&s", &summary);
      printf("HELD Notify %s\n", summary);
    } else {
      printf("HELD %s\n", method);
    }
    fflush(stdout);
    /* The invocation is kept referenced and never returned, so the caller waits out its own
       timeout. */
    g_ptr_array_add(held, g_object_ref(inv));
    return;
  }
  /* Only FileManager1 remains; ShowFolders is answered without printing anything. */
  if (g_str_equal(method, "ShowItems")) {
    GVariantIter *it;
    const char *uri;
    /* The second (string) argument is skipped by passing NULL. */
    g_variant_get(params, "(ass)", &it, NULL);
    while (g_variant_iter_next(it, "&s", &uri)) printf("SHOW %s\n", uri);
    g_variant_iter_free(it);
    fflush(stdout);
  }
  /* Every FileManager1 call gets an empty reply. */
  g_dbus_method_invocation_return_value(inv, NULL);
}
static const GDBusInterfaceVTable vtable = {on_call, NULL, NULL, {0}};

/* Each mode has a selector word, a bus name, an object path and an introspection string; a NULL
   string means calls are dropped by a filter instead of being served by an object. */
struct Mode { const char *name, *bus_name, *path, *xml; };
static const struct Mode modes[] = {
  {"hung-notifications", "org.freedesktop.Notifications", "/org/freedesktop/Notifications", notifications_xml},
  {"file-manager", "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", file_manager_xml},
  {"hung-secrets", "org.freedesktop.secrets", "/org/freedesktop/secrets", NULL},
  {"kglobalaccel", "org.kde.kglobalaccel", "/kglobalaccel", kglobalaccel_xml},
};
static const struct Mode *mode;

/* A hung keyring drops every method call addressed to it before GDBus can answer,
 * the standard interfaces (properties, introspection) included; the callers wait
 * for their own timeouts. Runs on GDBus's worker thread. */
static GDBusMessage *drop_calls(GDBusConnection *c, GDBusMessage *msg, gboolean incoming, gpointer d) {
  (void)c; (void)d;
  /* Outgoing messages and anything that is not a method call pass through. */
  if (!incoming || g_dbus_message_get_message_type(msg) != G_DBUS_MESSAGE_TYPE_METHOD_CALL) return msg;
  /* Calls whose interface is exactly org.freedesktop.DBus still pass. */
  if (g_strcmp0(g_dbus_message_get_interface(msg), "org.freedesktop.DBus") == 0) return msg;
  printf("HELD %s\n", g_dbus_message_get_member(msg));
  fflush(stdout);
  /* Returning NULL drops the message, and the filter must release the reference it was handed. */
  g_object_unref(msg);
  return NULL;
}

/* Runs once the connection is up, before the name is owned, so objects exist by the time OWNED is
   printed. */
static void on_bus(GDBusConnection *c, const char *name, gpointer d) {
  (void)name; (void)d;
  if (!mode->xml) {
    g_dbus_connection_add_filter(c, drop_calls, NULL, NULL);
    return;
  }
  GDBusNodeInfo *info = g_dbus_node_info_new_for_xml(mode->xml, NULL);
  /* Only the first interface in the XML is registered. */
  g_dbus_connection_register_object(c, mode->path, info->interfaces[0], &vtable, NULL, NULL, NULL);
  g_dbus_node_info_unref(info);
  if (g_str_equal(mode->name, "kglobalaccel")) {
    /* The one component the program registers. */
    GDBusNodeInfo *component = g_dbus_node_info_new_for_xml(component_xml, NULL);
    /* The path matches what getComponent answers for "morrowfeld", so invokeShortcut there emits
       the signal. */
    g_dbus_connection_register_object(c, "/component/morrowfeld", component->interfaces[0], &vtable, NULL, NULL,
                                      NULL);
    g_dbus_node_info_unref(component);
  }
}
static void on_name(GDBusConnection *c, const char *name, gpointer d) {
  (void)c; (void)d;
  printf("OWNED %s\n", name);
  fflush(stdout);
}
static gboolean stop(gpointer loop) { g_main_loop_quit(loop); return G_SOURCE_REMOVE; }

/* Exits with 2 when the usage is wrong or the mode word is unknown. */
int main(int argc, char **argv) {
  if (argc < 3) return 2;
  for (size_t i = 0; i < sizeof modes / sizeof modes[0]; i++)
    if (strcmp(argv[1], modes[i].name) == 0) mode = &modes[i];
  if (!mode) return 2;
  held = g_ptr_array_new();
  GMainLoop *loop = g_main_loop_new(NULL, FALSE);
  /* REPLACE asks to take the name from an existing owner if that owner allows it. */
  g_bus_own_name(G_BUS_TYPE_SESSION, mode->bus_name, G_BUS_NAME_OWNER_FLAGS_REPLACE, on_bus, on_name, NULL, NULL,
                 NULL);
  /* atoi gives 0 for a non-number, which stops the loop almost at once. */
  g_timeout_add_seconds((guint)atoi(argv[2]), stop, loop);
  g_main_loop_run(loop);
  return 0;
}
