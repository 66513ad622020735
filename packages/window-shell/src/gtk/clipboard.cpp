// The desktop clipboard's image, read natively: the web view hands a pasted image to the page
// neither as a file nor as an item, only as an empty text, so the page asks for it here.

#include "impl.hpp"

#include <memory>

namespace corvel::shell {
namespace {

// The image type to ask for: PNG when offered (every image owner offers it), else the first
// "image/" target; empty when the clipboard holds no image.
std::string pick_image_target(GdkAtom* atoms, gint n) {
  std::string first;
  for (gint i = 0; i < n; ++i) {
    gchar* name = gdk_atom_name(atoms[i]);
    std::string t = name ? name : "";
    g_free(name);
    if (t == "image/png") return t;
    if (first.empty() && t.starts_with("image/")) first = t;
  }
  return first;
}

struct Request {
  ClipboardImageFn done;
  std::string type;
};

void on_contents(GtkClipboard*, GtkSelectionData* data, gpointer p) {
  std::unique_ptr<Request> req(static_cast<Request*>(p));
  gint len = data ? gtk_selection_data_get_length(data) : -1;
  if (len <= 0) return req->done(std::nullopt);
  const guchar* raw = gtk_selection_data_get_data(data);
  ClipboardImage image{req->type, std::vector<std::uint8_t>(raw, raw + len)};
  req->done(std::move(image));
}

void on_targets(GtkClipboard* clipboard, GdkAtom* atoms, gint n, gpointer p) {
  std::unique_ptr<Request> req(static_cast<Request*>(p));
  req->type = atoms ? pick_image_target(atoms, n) : std::string();
  if (req->type.empty()) return req->done(std::nullopt);
  GdkAtom target = gdk_atom_intern(req->type.c_str(), FALSE);
  gtk_clipboard_request_contents(clipboard, target, on_contents, req.release());
}

}  // namespace

void App::read_clipboard_image(ClipboardImageFn done) {
  // Asynchronous: GTK's waiting readers run a nested main loop, in which other command
  // calls and window events would be handled in the middle of this one.
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  gtk_clipboard_request_targets(clipboard, on_targets, new Request{std::move(done), {}});
}

}  // namespace corvel::shell
