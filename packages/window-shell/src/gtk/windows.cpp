// The windows' lives: made from the context's list, closed on the page's word, and gone
// with the loop once the last one is.

#include "impl.hpp"

#include "../glib/handles.hpp"

namespace corvel::shell {

Window* App::Impl::find_window(std::string_view label) {
  auto it = windows.find(label);
  return it == windows.end() ? nullptr : it->second.get();
}

namespace {

gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
  auto* w = static_cast<Window*>(data);
  auto* impl = static_cast<App::Impl*>(g_object_get_data(G_OBJECT(w->window), "corvel-impl"));
  // Without a listener the window closes.
  if (!impl->events.listens(w->label, std::string(kWindowCloseRequested))) return FALSE;
  // The page decides: its handler destroys the window itself unless it cancels.
  impl->close_requested(w);
  return TRUE;
}

void on_view_close(WebKitWebView*, gpointer data) {
  auto* w = static_cast<Window*>(data);
  auto* impl = static_cast<App::Impl*>(g_object_get_data(G_OBJECT(w->window), "corvel-impl"));
  impl->destroy_window(w);
}

void on_window_destroy(GtkWidget*, gpointer data) {
  auto* w = static_cast<Window*>(data);
  auto* impl = static_cast<App::Impl*>(g_object_get_data(G_OBJECT(w->window), "corvel-impl"));
  if (impl->window_state_enabled) impl->save_window_state();
  if (w->save_timer) {
    g_source_remove(w->save_timer);
    w->save_timer = 0;
  }
  std::string label = w->label;
  impl->events.remove_page(label);
  impl->windows.erase(label);
  if (impl->windows.empty()) gtk_main_quit();
}

}  // namespace

void App::Impl::close_requested(Window* w) {
  (void)events.emit(w->label, kWindowCloseRequested, "null");
}

void App::Impl::destroy_window(Window* w) {
  gtk_widget_destroy(GTK_WIDGET(w->window));
}

void App::Impl::create_windows() {
  for (const auto& cfg : ctx->windows) {
    auto w = std::make_unique<Window>();
    w->label = cfg.label;
    w->window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    g_object_set_data(G_OBJECT(w->window), "corvel-impl", this);
    gtk_window_set_title(w->window, cfg.title.c_str());
    gtk_window_set_default_size(w->window, cfg.width, cfg.height);
    if (cfg.min_width > 0 || cfg.min_height > 0) {
      GdkGeometry geom{};
      geom.min_width = cfg.min_width;
      geom.min_height = cfg.min_height;
      gtk_window_set_geometry_hints(w->window, nullptr, &geom, GDK_HINT_MIN_SIZE);
    }
    w->state.width = cfg.width;
    w->state.height = cfg.height;

    w->box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_container_add(GTK_CONTAINER(w->window), w->box);

    {
      // The view takes a reference of its own.
      auto ucm = adopt_object(webkit_user_content_manager_new());
      w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "user-content-manager",
                                             ucm.get(), "is-controlled-by-automation",
                                             options.automation ? TRUE : FALSE, nullptr));
    }
    auto* settings = webkit_web_view_get_settings(w->view);
    webkit_settings_set_enable_developer_extras(settings, options.automation ? TRUE : FALSE);
    webkit_settings_set_javascript_can_access_clipboard(settings, FALSE);
    gtk_box_pack_end(GTK_BOX(w->box), GTK_WIDGET(w->view), TRUE, TRUE, 0);

    Window* raw = w.get();
    events.add_page(cfg.label);
    windows.emplace(cfg.label, std::move(w));
    install_bridge(raw);
    // The load starts as soon as the bridge is in place: the web process it launches takes a
    // good part of the start, and the rest of the window is made meanwhile.
    std::string url = ctx->origin() + "/" + (cfg.url.starts_with('/') ? cfg.url.substr(1) : cfg.url);
    webkit_web_view_load_uri(raw->view, url.c_str());
    install_file_drops(raw);
    g_signal_connect(raw->window, "delete-event", G_CALLBACK(on_delete_event), raw);
    g_signal_connect(raw->window, "destroy", G_CALLBACK(on_window_destroy), raw);
    g_signal_connect(raw->view, "close", G_CALLBACK(on_view_close), raw);
    if (window_state_enabled) restore_window_state(raw);
    if (menu) (void)install_menu(raw, *menu);
    gtk_widget_show_all(raw->box);
    if (window_state_enabled) track_window_state(raw);
    if (cfg.visible && raw->state.visible) gtk_window_present(raw->window);
  }
}

}  // namespace corvel::shell
