// The baseline of the shell benchmark: the smallest GTK 4 + WebKitGTK 6.0 program that shows a
// page, in a frameless window of the application's size. `bare-webkit-window URI` runs until
// SIGINT or SIGTERM.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit/webkit.h>

namespace {

gboolean quit(gpointer loop) {
  g_main_loop_quit(static_cast<GMainLoop*>(loop));
  return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 || !gtk_init_check()) {
    g_printerr("usage: bare-webkit-window URI (needs a display)\n");
    return 2;
  }
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_unix_signal_add(SIGINT, quit, loop);
  g_unix_signal_add(SIGTERM, quit, loop);
  // GObject's cast macros are old-style casts; the types are known here.
  auto* win = reinterpret_cast<GtkWindow*>(gtk_window_new());
  gtk_window_set_decorated(win, FALSE);
  gtk_window_set_default_size(win, 1080, 864);
  GtkWidget* view = webkit_web_view_new();
  gtk_window_set_child(win, view);
  webkit_web_view_load_uri(reinterpret_cast<WebKitWebView*>(view), argv[1]);
  gtk_window_present(win);
  g_main_loop_run(loop);
  gtk_window_destroy(win);
  g_main_loop_unref(loop);
  return 0;
}
