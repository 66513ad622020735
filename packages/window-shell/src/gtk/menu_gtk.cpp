// The menu bar as a GtkMenuBar above the page. Predefined items act natively; those the
// Linux desktop has no counterpart for (Services, Hide, Hide Others, Show All, Bring All to
// Front) are left out, together with the separators they would leave doubled.

#include "impl.hpp"

#include "../glib/handles.hpp"

#include <algorithm>
#include <iostream>

namespace corvel::shell {
namespace {

struct ItemAction {
  App::Impl* impl;
  std::string label;  // window
  std::string id;     // own item
  std::optional<Predefined> kind;
  std::optional<AboutMetadata> about;
};

bool linux_has(Predefined k) {
  switch (k) {
    case Predefined::Services:
    case Predefined::Hide:
    case Predefined::HideOthers:
    case Predefined::ShowAll:
    case Predefined::BringAllToFront:
      return false;
    default:
      return true;
  }
}

const char* standard_label(Predefined k) {
  switch (k) {
    case Predefined::About:
      return "_About";
    case Predefined::Quit:
      return "_Quit";
    case Predefined::Undo:
      return "_Undo";
    case Predefined::Redo:
      return "_Redo";
    case Predefined::Cut:
      return "Cu_t";
    case Predefined::Copy:
      return "_Copy";
    case Predefined::Paste:
      return "_Paste";
    case Predefined::SelectAll:
      return "Select _All";
    case Predefined::FullScreen:
      return "_Full Screen";
    case Predefined::Minimize:
      return "Mi_nimize";
    case Predefined::Maximize:
      return "_Zoom";
    default:
      return "";
  }
}

void run_predefined(ItemAction* a) {
  Window* w = a->impl->find_window(a->label);
  if (!w) return;
  auto edit = [&](const char* command) { webkit_web_view_execute_editing_command(w->view, command); };
  switch (*a->kind) {
    case Predefined::About: {
      GtkWidget* dialog = gtk_about_dialog_new();
      auto* about = GTK_ABOUT_DIALOG(dialog);
      if (a->about) {
        gtk_about_dialog_set_program_name(about, a->about->name.c_str());
        gtk_about_dialog_set_version(about, a->about->version.c_str());
      }
      gtk_window_set_transient_for(GTK_WINDOW(dialog), w->window);
      gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
      g_signal_connect(dialog, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
      gtk_widget_show(dialog);
      break;
    }
    case Predefined::Quit: {
      // Each window is asked as its close button asks it: a page that listens for the close
      // request saves, may keep itself open (unsaved text), and closes itself; the loop ends
      // with the last window.
      std::vector<GtkWindow*> all;
      for (auto& [label, win] : a->impl->windows) all.push_back(win->window);
      for (auto* window : all) gtk_window_close(window);
      break;
    }
    case Predefined::Undo:
      edit(WEBKIT_EDITING_COMMAND_UNDO);
      break;
    case Predefined::Redo:
      edit(WEBKIT_EDITING_COMMAND_REDO);
      break;
    case Predefined::Cut:
      edit(WEBKIT_EDITING_COMMAND_CUT);
      break;
    case Predefined::Copy:
      edit(WEBKIT_EDITING_COMMAND_COPY);
      break;
    case Predefined::Paste:
      edit(WEBKIT_EDITING_COMMAND_PASTE);
      break;
    case Predefined::SelectAll:
      edit(WEBKIT_EDITING_COMMAND_SELECT_ALL);
      break;
    case Predefined::FullScreen:
      if (w->state.fullscreen)
        gtk_window_unfullscreen(w->window);
      else
        gtk_window_fullscreen(w->window);
      break;
    case Predefined::Minimize:
      gtk_window_iconify(w->window);
      break;
    case Predefined::Maximize:
      if (gtk_window_is_maximized(w->window))
        gtk_window_unmaximize(w->window);
      else
        gtk_window_maximize(w->window);
      break;
    default:
      break;
  }
}

// With Shift held, a punctuation key reports its shifted symbol ("<" for ","), which GTK
// does not match against an accelerator written with the unshifted key; the shifted symbol
// of the current layout is registered beside it. Letters need nothing: GTK folds their case.
guint shifted_keyval(guint key, GdkModifierType mods) {
  if (!(mods & GDK_SHIFT_MASK) || gdk_keyval_to_lower(key) != gdk_keyval_to_upper(key)) return 0;
  GdkKeymap* keymap = gdk_keymap_get_for_display(gdk_display_get_default());
  if (!keymap) return 0;
  GdkKeymapKey* filled = nullptr;
  gint n = 0;
  const bool found = gdk_keymap_get_entries_for_keyval(keymap, key, &filled, &n);
  GMallocPtr<GdkKeymapKey> keys(filled);
  guint shifted = 0;
  if (found && n > 0 &&
      gdk_keymap_translate_keyboard_state(keymap, keys.get()[0].keycode, GDK_SHIFT_MASK, keys.get()[0].group, &shifted,
                                          nullptr, nullptr, nullptr) &&
      shifted != key)
    return shifted;
  return 0;
}

struct MenuKeyTarget {
  App::Impl* impl;
  Window* window;
};

constexpr std::size_t kMaxPassedKeys = 16;

bool page_has_focus(Window* w) {
  GtkWidget* focus = gtk_window_get_focus(w->window);
  GtkWidget* view = GTK_WIDGET(w->view);
  return focus && view && (focus == view || gtk_widget_is_ancestor(focus, view));
}

// Runs before the window's own handling, which would hand the key to GTK's accelerators
// and then to the page. GTK matches an accelerator with Shift also without it when the
// key's Shift level could have been used, which took plain Ctrl+\\ and Ctrl+, from the
// shell; here the modifiers held must be exactly the item's.
//
// Keys on their way to the page wait in line for it: the web view hands the page one key at
// a time, and a busy page falls behind. A menu key acted on as it arrives overtakes them (a
// split took the focus while the line typed before it was still on its way, and the line's
// tail landed in the new pane). So while the page has the focus, a menu key goes to the page
// in its turn; the web view hands back each key the page leaves alone (the page leaves the
// menu's keys alone), and that one is acted on here.
gboolean on_menu_key(GtkWidget*, GdkEventKey* event, gpointer data) {
  auto* target = static_cast<MenuKeyTarget*>(data);
  Window* w = target->window;
  const auto state = event->state;
  KeyPress press{gdk_keyval_to_lower(event->keyval), (state & GDK_CONTROL_MASK) != 0, (state & GDK_SHIFT_MASK) != 0,
                 (state & GDK_MOD1_MASK) != 0, (state & (GDK_SUPER_MASK | GDK_HYPER_MASK | GDK_META_MASK)) != 0};
  for (const auto& [chord, id] : w->menu_keys) {
    if (!chord_matches(chord, press)) continue;
    auto& passed = w->menu_keys_passed;
    auto back = std::find_if(passed.begin(), passed.end(), [&](const Window::PassedKey& k) {
      return k.time == event->time && k.keycode == event->hardware_keycode && k.keyval == event->keyval &&
             k.state == event->state;
    });
    // A copy: the item's reaction may install another menu, replacing the list.
    const std::string item = id;
    if (back != passed.end()) {
      passed.erase(back);
      target->impl->self->activate_menu_item(item);
      // The key goes on to the web view, which waits for the key it handed back and would
      // otherwise take the next key typed for it, not giving it to the page.
      return FALSE;
    }
    if (page_has_focus(w)) {
      if (passed.size() == kMaxPassedKeys) passed.pop_front();
      passed.push_back({event->time, event->hardware_keycode, event->keyval, event->state});
      return FALSE;
    }
    target->impl->self->activate_menu_item(item);
    return TRUE;
  }
  return FALSE;
}

void on_activate(GtkMenuItem*, gpointer data) {
  auto* a = static_cast<ItemAction*>(data);
  if (a->kind) return run_predefined(a);
  a->impl->self->activate_menu_item(a->id);
}

GtkWidget* make_item(App::Impl* impl, Window* w, const std::string& label, ItemAction action) {
  GtkWidget* item = gtk_menu_item_new_with_mnemonic(label.c_str());
  auto* heap = new ItemAction(std::move(action));
  heap->impl = impl;
  heap->label = w->label;
  g_signal_connect_data(
      item, "activate", G_CALLBACK(on_activate), heap,
      [](gpointer p, GClosure*) { delete static_cast<ItemAction*>(p); }, GConnectFlags(0));
  return item;
}

}  // namespace

std::expected<void, std::string> App::Impl::install_menu(Window* w, const MenuBar& bar) {
  if (!w->accel) {
    w->accel = gtk_accel_group_new();
    gtk_window_add_accel_group(w->window, w->accel);
  }
  GtkWidget* menubar = gtk_menu_bar_new();
  std::vector<std::pair<KeyChord, std::string>> keys;
  for (const auto& sub : bar.submenus) {
    if (sub.label.empty()) {
      gtk_widget_destroy(menubar);
      return std::unexpected(std::string("a submenu needs a label"));
    }
    GtkWidget* menu = gtk_menu_new();
    gtk_menu_set_accel_group(GTK_MENU(menu), w->accel);
    bool last_was_separator = true;  // no separator at the top
    for (const auto& item : sub.items) {
      GtkWidget* widget = nullptr;
      if (std::holds_alternative<Separator>(item)) {
        if (last_was_separator) continue;
        widget = gtk_separator_menu_item_new();
        last_was_separator = true;
      } else if (auto* own = std::get_if<OwnItem>(&item)) {
        if (own->id.empty()) {
          gtk_widget_destroy(menubar);
          return std::unexpected("menu item " + own->label + " has no identifier");
        }
        // GTK reads "_" as a mnemonic marker; labels are shown as written.
        std::string text;
        for (char c : own->label) text += c == '_' ? std::string("__") : std::string(1, c);
        widget = make_item(this, w, text, ItemAction{nullptr, {}, own->id, std::nullopt, std::nullopt});
        if (own->accelerator) {
          auto accel = gtk_accelerator(*own->accelerator);
          guint key = 0;
          GdkModifierType mods{};
          if (accel) gtk_accelerator_parse(accel->c_str(), &key, &mods);
          if (!accel || key == 0) {
            gtk_widget_destroy(widget);
            gtk_widget_destroy(menubar);
            return std::unexpected("invalid accelerator " + *own->accelerator + " for " + own->label);
          }
          // Shown beside the label, but matched by the window (on_menu_key), not by GTK.
          if (GtkWidget* child = gtk_bin_get_child(GTK_BIN(widget)); child && GTK_IS_ACCEL_LABEL(child))
            gtk_accel_label_set_accel(GTK_ACCEL_LABEL(child), key, mods);
          KeyChord chord{gdk_keyval_to_lower(key), shifted_keyval(key, mods), (mods & GDK_CONTROL_MASK) != 0,
                         (mods & GDK_SHIFT_MASK) != 0, (mods & GDK_MOD1_MASK) != 0};
          keys.emplace_back(chord, own->id);
        }
        last_was_separator = false;
      } else {
        const auto& pre = std::get<PredefinedItem>(item);
        if (!linux_has(pre.kind)) continue;
        std::string text = pre.label ? *pre.label : standard_label(pre.kind);
        widget = make_item(this, w, text, ItemAction{nullptr, {}, {}, pre.kind, pre.about});
        last_was_separator = false;
      }
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
    }
    // Drop a separator left at the bottom.
    GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
    if (GList* last = g_list_last(children); last && GTK_IS_SEPARATOR_MENU_ITEM(last->data))
      gtk_widget_destroy(GTK_WIDGET(last->data));
    g_list_free(children);
    GtkWidget* top = gtk_menu_item_new_with_mnemonic(sub.label.c_str());
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), menu);
    gtk_menu_shell_append(GTK_MENU_SHELL(menubar), top);
  }
  if (w->menubar) gtk_widget_destroy(w->menubar);
  w->menubar = menubar;
  w->menu_keys = std::move(keys);
  if (!w->menu_key_handler)
    w->menu_key_handler = g_signal_connect_data(
        w->window, "key-press-event", G_CALLBACK(on_menu_key), new MenuKeyTarget{this, w},
        [](gpointer p, GClosure*) { delete static_cast<MenuKeyTarget*>(p); }, GConnectFlags(0));
  gtk_box_pack_start(GTK_BOX(w->box), menubar, FALSE, FALSE, 0);
  gtk_widget_show_all(menubar);
  return {};
}

}  // namespace corvel::shell
