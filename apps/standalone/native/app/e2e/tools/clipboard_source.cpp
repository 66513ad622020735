// A clipboard owner for the end-to-end tests: takes the display's CLIPBOARD and offers one
// file's bytes under one content type, as an image viewer's "Copy Image" does, so a test can
// paste a real image into the application. Prints "ready" once it owns the clipboard and
// serves it until it is ended.
//
//   corvel-e2e-clipboard-source <file> <content type>

#include <gtk/gtk.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

namespace {

std::string bytes;

void on_get(GtkClipboard*, GtkSelectionData* data, guint, gpointer) {
  gtk_selection_data_set(data, gtk_selection_data_get_target(data), 8, reinterpret_cast<const guchar*>(bytes.data()),
                         static_cast<gint>(bytes.size()));
}

// Another owner took the clipboard: nothing is left to serve.
void on_clear(GtkClipboard*, gpointer) {
  gtk_main_quit();
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  if (argc != 3) return 2;
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) return 3;
  bytes.assign(std::istreambuf_iterator<char>(in), {});
  GtkTargetEntry target{argv[2], 0, 0};
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  if (!gtk_clipboard_set_with_data(clipboard, &target, 1, on_get, on_clear, nullptr)) return 4;
  std::printf("ready\n");
  std::fflush(stdout);
  gtk_main();
  return 0;
}
