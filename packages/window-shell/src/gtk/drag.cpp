// Native file drags over the web view, turned into the page's four drag events. The view's
// own drop handling is kept out (our handlers stop the signals), so a dropped file never
// makes the view navigate to it.

#include "impl.hpp"

#include <corvel/shell/drag_drop.hpp>

namespace corvel::shell {
namespace {

// Only drags that carry files are ours; any other (text dragged inside the page) stays the view's.
bool carries_files(GtkWidget* widget, GdkDragContext* context) {
  static GtkTargetList* files = [] {
    GtkTargetEntry entry{const_cast<gchar*>("text/uri-list"), 0, 0};
    return gtk_target_list_new(&entry, 1);
  }();
  return gtk_drag_dest_find_target(widget, context, files) != GDK_NONE;
}

struct DragSite {
  App::Impl* impl;
  std::string label;
  DragTracker tracker;
  guint settle = 0;
};

void send(DragSite* site, std::vector<DragEvent>& events) {
  for (auto& e : events) (void)site->impl->events.emit(site->label, e.name, json_text(e.payload));
  events.clear();
}

void request_list(GtkWidget* widget, GdkDragContext* context, guint time) {
  gtk_drag_get_data(widget, context, gdk_atom_intern_static_string("text/uri-list"), time);
}

gboolean on_motion(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time, gpointer data) {
  if (!carries_files(widget, context)) return FALSE;
  auto* site = static_cast<DragSite*>(data);
  std::vector<DragEvent> events;
  if (site->tracker.motion(x, y, gtk_widget_get_scale_factor(widget), events)) request_list(widget, context, time);
  send(site, events);
  gdk_drag_status(context, GDK_ACTION_COPY, time);
  return TRUE;
}

gboolean settle_leave(gpointer data) {
  auto* site = static_cast<DragSite*>(data);
  site->settle = 0;
  std::vector<DragEvent> events;
  site->tracker.leave_settled(events);
  send(site, events);
  return G_SOURCE_REMOVE;
}

void on_leave(GtkWidget*, GdkDragContext*, guint, gpointer data) {
  auto* site = static_cast<DragSite*>(data);
  site->tracker.leave();
  // GTK sends a leave right before each drop; only a leave that no drop follows is one.
  if (!site->settle) site->settle = g_timeout_add(50, settle_leave, site);
}

gboolean on_drop(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time, gpointer data) {
  if (!carries_files(widget, context)) return FALSE;
  auto* site = static_cast<DragSite*>(data);
  if (site->settle) {
    g_source_remove(site->settle);
    site->settle = 0;
  }
  site->tracker.drop(x, y, gtk_widget_get_scale_factor(widget));
  request_list(widget, context, time);
  return TRUE;
}

void on_data(GtkWidget* widget, GdkDragContext* context, gint, gint, GtkSelectionData* selection, guint, guint time,
             gpointer data) {
  auto* site = static_cast<DragSite*>(data);
  const guchar* raw = gtk_selection_data_get_data(selection);
  gint length = gtk_selection_data_get_length(selection);
  std::string list =
      raw && length > 0 ? std::string(reinterpret_cast<const char*>(raw), static_cast<std::size_t>(length)) : "";
  std::vector<DragEvent> events;
  site->tracker.data(paths_from_uri_list(list), events);
  bool dropped = !events.empty() && events.front().name == kDragDrop;
  send(site, events);
  if (dropped) gtk_drag_finish(context, TRUE, FALSE, time);
  // The view's own handler would load the dropped file as a page.
  g_signal_stop_emission_by_name(widget, "drag-data-received");
}

}  // namespace

void App::Impl::install_file_drops(Window* w) {
  auto* site = new DragSite{this, w->label, {}, 0};
  GtkWidget* view = GTK_WIDGET(w->view);
  g_signal_connect(view, "drag-motion", G_CALLBACK(on_motion), site);
  g_signal_connect(view, "drag-leave", G_CALLBACK(on_leave), site);
  g_signal_connect(view, "drag-drop", G_CALLBACK(on_drop), site);
  g_signal_connect(view, "drag-data-received", G_CALLBACK(on_data), site);
  g_object_set_data_full(G_OBJECT(view), "corvel-drag-site", site, [](gpointer p) {
    auto* s = static_cast<DragSite*>(p);
    if (s->settle) g_source_remove(s->settle);
    delete s;
  });
}

}  // namespace corvel::shell
