/* A window with one text entry that prints "TEXT <content>" whenever its text
 * changes, so a test can see what was pasted into it. Ends after the given seconds. */
#include <gtk/gtk.h>
#include <gdk/gdkx.h>
#include <stdio.h>
#include <stdlib.h>

static void changed(GtkEditable *e, gpointer d) {
  (void)d;
  printf("TEXT %s\n", gtk_entry_get_text(GTK_ENTRY(e)));
  fflush(stdout);
}
static gboolean mapped(GtkWidget *w, GdkEvent *e, gpointer d) {
  (void)e; (void)d;
  GdkWindow *gw = gtk_widget_get_window(w);
  /* Under Wayland there is no X11 id to print. */
  printf("MAPPED 0x%lx\n", GDK_IS_X11_WINDOW(gw) ? (unsigned long)gdk_x11_window_get_xid(gw) : 0ul);
  fflush(stdout);
  return FALSE;
}
static gboolean stop(gpointer d) { (void)d; gtk_main_quit(); return G_SOURCE_REMOVE; }
int main(int argc, char **argv) {
  gtk_init(&argc, &argv);
  int secs = argc > 1 ? atoi(argv[1]) : 30;
  GtkWidget *w = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(w), "PasteTarget");
  GtkWidget *entry = gtk_entry_new();
  gtk_container_add(GTK_CONTAINER(w), entry);
  g_signal_connect(entry, "changed", G_CALLBACK(changed), NULL);
  g_signal_connect(w, "map-event", G_CALLBACK(mapped), NULL);
  g_signal_connect(w, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  gtk_widget_show_all(w);
  g_timeout_add_seconds((guint)secs, stop, NULL);
  gtk_main();
  return 0;
}
