// The window-state plugin: size, position, maximized, visible, decorations and full screen
// of every window, saved to the configuration folder while the window changes and when it
// closes, and restored before it is first shown.

#include "impl.hpp"

#include <corvel/base/paths.hpp>

#include <fstream>
#include <iostream>
#include <sstream>

namespace corvel::shell {
namespace fs = std::filesystem;
namespace {

enum Flag : unsigned { kSize = 1, kPosition = 2, kMaximized = 4, kVisible = 8, kDecorations = 16, kFullscreen = 32 };

Json to_json(const WindowState& s) {
  Json j = {{"width", s.width},     {"height", s.height},       {"maximized", s.maximized},
            {"visible", s.visible}, {"decorated", s.decorated}, {"fullscreen", s.fullscreen}};
  if (s.has_position) {
    j["x"] = s.x;
    j["y"] = s.y;
  }
  return j;
}

gboolean on_configure(GtkWidget* widget, GdkEventConfigure*, gpointer data);
gboolean on_window_state(GtkWidget* widget, GdkEventWindowState* event, gpointer data);

gboolean save_later(gpointer data) {
  auto* w = static_cast<Window*>(data);
  w->save_timer = 0;
  auto* impl = static_cast<App::Impl*>(g_object_get_data(G_OBJECT(w->window), "corvel-impl"));
  impl->save_window_state();
  return G_SOURCE_REMOVE;
}

void schedule_save(Window* w) {
  if (w->save_timer) g_source_remove(w->save_timer);
  w->save_timer = g_timeout_add(300, save_later, w);
}

gboolean on_configure(GtkWidget*, GdkEventConfigure*, gpointer data) {
  auto* w = static_cast<Window*>(data);
  // The size and position of the normal state are kept while maximized or full screen, so
  // leaving those states at the next start returns to the size the user chose.
  if (!w->state.maximized && !w->state.fullscreen) {
    gtk_window_get_size(w->window, &w->state.width, &w->state.height);
    gtk_window_get_position(w->window, &w->state.x, &w->state.y);
    w->state.has_position = true;
  }
  schedule_save(w);
  return FALSE;
}

gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  auto* w = static_cast<Window*>(data);
  w->state.maximized = (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
  w->state.fullscreen = (event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  schedule_save(w);
  return FALSE;
}

}  // namespace

fs::path App::Impl::window_state_path() const {
  return config_dir / window_state_file;
}

void App::Impl::restore_window_state(Window* w) {
  std::ifstream in(window_state_path());
  if (!in) return;
  Json all = Json::parse(in, nullptr, false);
  if (!all.is_object() || !all.contains(w->label) || !all[w->label].is_object()) return;
  const Json& s = all[w->label];
  unsigned f = window_state_flags;
  auto num = [&](const char* key, int& out) {
    if (s.contains(key) && s[key].is_number_integer()) {
      out = s[key].get<int>();
      return true;
    }
    return false;
  };
  auto flag = [&](const char* key, bool fallback) {
    return s.contains(key) && s[key].is_boolean() ? s[key].get<bool>() : fallback;
  };
  if (f & kSize) {
    int width = w->state.width, height = w->state.height;
    if (num("width", width) && num("height", height) && width > 0 && height > 0) {
      w->state.width = width;
      w->state.height = height;
      gtk_window_set_default_size(w->window, width, height);
    }
  }
  if (f & kPosition) {
    int x, y;
    if (num("x", x) && num("y", y)) {
      w->state.x = x;
      w->state.y = y;
      w->state.has_position = true;
      gtk_window_move(w->window, x, y);
    }
  }
  if (f & kDecorations) {
    w->state.decorated = flag("decorated", true);
    gtk_window_set_decorated(w->window, w->state.decorated);
  }
  if ((f & kMaximized) && flag("maximized", false)) gtk_window_maximize(w->window);
  if ((f & kFullscreen) && flag("fullscreen", false)) gtk_window_fullscreen(w->window);
  if (f & kVisible) w->state.visible = flag("visible", true);
}

void App::Impl::track_window_state(Window* w) {
  g_signal_connect(w->window, "configure-event", G_CALLBACK(on_configure), w);
  g_signal_connect(w->window, "window-state-event", G_CALLBACK(on_window_state), w);
}

void App::Impl::save_window_state() {
  fs::path path = window_state_path();
  Json all = Json::object();
  {
    std::ifstream in(path);
    if (in) {
      Json old = Json::parse(in, nullptr, false);
      if (old.is_object()) all = std::move(old);  // windows not open now keep their record
    }
  }
  for (auto& [label, w] : windows) {
    // A window being destroyed (the page's close sequence ends that way) is hidden as part of
    // going away; that is no reason to open hidden at the next start.
    if (!gtk_widget_in_destruction(GTK_WIDGET(w->window)))
      w->state.visible = gtk_widget_get_visible(GTK_WIDGET(w->window));
    w->state.decorated = gtk_window_get_decorated(w->window);
    all[label] = to_json(w->state);
  }
  if (auto ec = core::create_private_dirs(config_dir)) {
    std::cerr << "[corvel-shell] cannot save the window state: " << ec.message() << std::endl;
    return;
  }
  fs::path tmp = path;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << all.dump(2) << '\n';
    if (!out) {
      std::cerr << "[corvel-shell] cannot save the window state to " << path.string() << std::endl;
      return;
    }
  }
  std::error_code ec;
  fs::rename(tmp, path, ec);
  if (ec) std::cerr << "[corvel-shell] cannot save the window state: " << ec.message() << std::endl;
}

}  // namespace corvel::shell
