/* A test-only window into the page of the unchanged `morrowfeld` binary, loaded
 * with LD_PRELOAD by the end-to-end test. The shipped program knows nothing of it.
 *
 * MF_E2E_PROBE_DIR names a folder with a fifo "in": each line "ID<TAB>SCRIPT" is
 * evaluated in the main window's page (the top-level window titled "Morrowfeld")
 * and answered in the file "out" as "ID<TAB>ok<TAB>JSON" or "ID<TAB>err<TAB>TEXT",
 * one line each. The reader runs on a thread of its own; the evaluation runs on
 * the GTK main thread, where WebKit must be called.
 *
 * The variables are removed at load, so WebKit's helper processes, which inherit
 * the environment, start without the probe. */
#include <fcntl.h>
#include <gtk/gtk.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

static char *probe_dir;

typedef struct {
    char *id;
    char *script;
} Request;

static void write_answer(const char *id, const char *kind, const char *text) {
    /* Line feeds inside an answer would split it; JSON has none, error texts may. */
    GString *line = g_string_new(NULL);
    g_string_append_printf(line, "%s\t%s\t", id, kind);
    for (const char *p = text; *p; ++p) g_string_append_c(line, *p == '\n' ? ' ' : *p);
    g_string_append_c(line, '\n');
    char *path = g_build_filename(probe_dir, "out", NULL);
    int fd = open(path, O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (fd >= 0) {
        ssize_t written = write(fd, line->str, line->len);
        (void)written;
        close(fd);
    }
    g_free(path);
    g_string_free(line, TRUE);
}

static WebKitWebView *main_view(void) {
    WebKitWebView *found = NULL;
    GList *tops = gtk_window_list_toplevels();
    for (GList *l = tops; l && !found; l = l->next) {
        GtkWindow *w = GTK_WINDOW(l->data);
        const char *title = gtk_window_get_title(w);
        if (!title || strcmp(title, "Morrowfeld") != 0) continue;
        GtkWidget *child = gtk_bin_get_child(GTK_BIN(w));
        if (child && WEBKIT_IS_WEB_VIEW(child)) found = WEBKIT_WEB_VIEW(child);
    }
    g_list_free(tops);
    return found;
}

static void on_evaluated(GObject *source, GAsyncResult *result, gpointer data) {
    char *id = data;
    GError *error = NULL;
    JSCValue *value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
    if (!value) {
        write_answer(id, "err", error ? error->message : "evaluation failed");
        g_clear_error(&error);
    } else {
        char *json = jsc_value_is_undefined(value) ? g_strdup("null") : jsc_value_to_json(value, 0);
        write_answer(id, "ok", json ? json : "null");
        g_free(json);
        g_object_unref(value);
    }
    g_free(id);
}

static gboolean evaluate_on_main(gpointer data) {
    Request *req = data;
    WebKitWebView *view = main_view();
    if (!view) {
        write_answer(req->id, "err", "no main window yet");
        g_free(req->id);
    } else {
        webkit_web_view_evaluate_javascript(view, req->script, -1, NULL, NULL, NULL, on_evaluated, req->id);
    }
    g_free(req->script);
    g_free(req);
    return G_SOURCE_REMOVE;
}

static void *read_requests(void *unused) {
    (void)unused;
    char *path = g_build_filename(probe_dir, "in", NULL);
    FILE *in = fopen(path, "r"); /* blocks until the test opens its end */
    g_free(path);
    if (!in) return NULL;
    char *line = NULL;
    size_t cap = 0;
    ssize_t n;
    while ((n = getline(&line, &cap, in)) > 0) {
        if (line[n - 1] == '\n') line[n - 1] = '\0';
        char *tab = strchr(line, '\t');
        if (!tab) continue;
        *tab = '\0';
        Request *req = g_new0(Request, 1);
        req->id = g_strdup(line);
        req->script = g_strdup(tab + 1);
        g_idle_add(evaluate_on_main, req);
    }
    free(line);
    fclose(in);
    return NULL;
}

__attribute__((constructor)) static void start_probe(void) {
    const char *dir = getenv("MF_E2E_PROBE_DIR");
    if (!dir || !*dir) return;
    probe_dir = g_strdup(dir);
    unsetenv("MF_E2E_PROBE_DIR");
    unsetenv("LD_PRELOAD");
    pthread_t thread;
    if (pthread_create(&thread, NULL, read_requests, NULL) == 0) pthread_detach(thread);
}
