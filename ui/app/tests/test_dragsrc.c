/* A window that is a drag source for the files named on its command line
 * (text/uri-list), for the drop tests. usage: test_dragsrc SECONDS FILE... */
#include <gtk/gtk.h>
#include <stdio.h>
#include <stdlib.h>

/* Points into argv past the seconds argument; argv's terminating NULL ends the list. */
static char **files;
/* Converts every file to a URI each time a drop target asks for the data. */
static void get_data(GtkWidget *w, GdkDragContext *c, GtkSelectionData *sel, guint info, guint time, gpointer d) {
  (void)w; (void)c; (void)info; (void)time; (void)d;
  int n = 0;
  while (files[n]) n++;
  /* The extra zeroed slot terminates the array for gtk_selection_data_set_uris. */
  gchar **uris = g_new0(gchar *, n + 1);
  for (int i = 0; i < n; i++) uris[i] = g_filename_to_uri(files[i], NULL, NULL);
  gtk_selection_data_set_uris(sel, uris);
  g_strfreev(uris);
}
static gboolean stop(gpointer d) { (void)d; gtk_main_quit(); return G_SOURCE_REMOVE; }
int main(int argc, char **argv) {
  gtk_init(&argc, &argv);
  /* The count is checked after gtk_init has removed GTK's own options. */
  if (argc < 3) return 2;
  int secs = atoi(argv[1]);
  files = argv + 2;
  /* A popup window bypasses the window manager, so it stays at the origin where tests start the
     drag. */
  GtkWidget *w = gtk_window_new(GTK_WINDOW_POPUP);
  gtk_window_move(GTK_WINDOW(w), 0, 0);
  gtk_window_set_default_size(GTK_WINDOW(w), 120, 120);
  GtkWidget *box = gtk_event_box_new();
  gtk_container_add(GTK_CONTAINER(w), box);
  /* No targets are given here; the next call adds the URI targets. */
  gtk_drag_source_set(box, GDK_BUTTON1_MASK, NULL, 0, GDK_ACTION_COPY);
  gtk_drag_source_add_uri_targets(box);
  g_signal_connect(box, "drag-data-get", G_CALLBACK(get_data), NULL);
  gtk_widget_show_all(w);
  /* READY tells the test that the window is shown and can be dragged from. */
  printf("READY\n");
  fflush(stdout);
  g_timeout_add_seconds((guint)secs, stop, NULL);
  gtk_main();
  return 0;
}
