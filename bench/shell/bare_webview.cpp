// The yardstick: the least WebKitGTK program that shows a page from disk. At
// the first load event it prints the wall-clock time (ns) and its resident
// memory, then quits.
//
//   bare-webview <file URL>

#include <gtk/gtk.h>
#include <time.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "rss.hpp"

namespace {

void on_load(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  static bool reported = false;
  if (event != WEBKIT_LOAD_FINISHED || reported) return;
  reported = true;
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  std::printf("loaded_ns %lld\nrss_kib %ld\n", static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec,
              rss_kib());
  std::fflush(stdout);
  gtk_main_quit();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bare-webview <file URL>\n");
    return 2;
  }
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1440, 900);
  WebKitWebView* view = WEBKIT_WEB_VIEW(webkit_web_view_new());
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load), nullptr);
  webkit_web_view_load_uri(view, argv[1]);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
