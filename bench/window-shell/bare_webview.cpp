// A bare WebKitGTK window that loads one file and prints the milliseconds from process start
// to load-finished, then exits. The start-up benchmark's peer.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>

static const auto kStart = std::chrono::steady_clock::now();

static void on_load(WebKitWebView*, WebKitLoadEvent e, gpointer) {
  if (e != WEBKIT_LOAD_FINISHED) return;
  auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - kStart);
  std::printf("load-finished %.1f\n", ms.count());
  std::fflush(stdout);
  gtk_main_quit();
}

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  gtk_init(&argc, &argv);
  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(win), 1200, 800);
  GtkWidget* view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(win), view);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load), nullptr);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), argv[1]);
  gtk_widget_show_all(win);
  gtk_main();
  return 0;
}
