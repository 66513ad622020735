/*
 * Describes the menu bar and carries out what its items ask for. app_menu gives each of the
 * application's own items a "corvel:" id. When an id comes back, on_menu_event passes it to
 * menu_action, a pure mapping, and then reloads the page, opens the help address or emits an
 * event. A new item with a well-formed id therefore emits its event without a change to
 * menu_action.
 */
#include <corvel/standalone/startup.hpp>

#include <corvel/shell/spawn.hpp>

#include <iostream>

namespace corvel::app {

using shell::OwnItem;
using shell::Predefined;
using shell::PredefinedItem;
using shell::Separator;

shell::MenuBar app_menu(std::string_view version) {
  // Keys are written in Cmd form; after shell::gtk_accelerator, "Cmd+T" reads <Control><Shift>t.
  auto own = [](std::string label, std::string id, std::optional<std::string> accel) {
    return OwnItem{std::move(label), std::move(id), std::move(accel)};
  };
  auto pre = [](Predefined kind, std::optional<std::string> label = std::nullopt) {
    return PredefinedItem{kind, std::move(label), std::nullopt};
  };
  // Built by hand because pre() leaves the metadata empty, and this item carries the name and
  // version.
  PredefinedItem about{Predefined::About, "About Osmira", shell::AboutMetadata{"Osmira", std::string(version)}};
  shell::MenuBar bar;
  bar.submenus = {
      {"Osmira",
       {about, Separator{}, own("Settings\u2026", "corvel:settings", "Cmd+,"), Separator{},
        pre(Predefined::Services, "Services"), Separator{}, pre(Predefined::Hide, "Hide Osmira"),
        pre(Predefined::HideOthers, "Hide Others"), pre(Predefined::ShowAll, "Show All"), Separator{},
        pre(Predefined::Quit, "Quit Osmira")}},
      {"File",
       {own("New Tab", "corvel:new-tab", "Cmd+T"), own("Split Right", "corvel:split-right", "Cmd+\\"),
        own("Split Down", "corvel:split-down", "Cmd+Shift+D"), Separator{},
        // The editor's save: Ctrl+Shift+S here, since a terminal's plain Ctrl+S is the shell's.
        own("Save", "corvel:save", "Cmd+S"), Separator{}, own("Close Tab", "corvel:close-tab", "Cmd+W"),
        own("Close Window", "corvel:close-window", "Cmd+Shift+W")}},
      {"Edit",
       {pre(Predefined::Undo), pre(Predefined::Redo), Separator{}, pre(Predefined::Cut), pre(Predefined::Copy),
        pre(Predefined::Paste), Separator{}, pre(Predefined::SelectAll)}},
      {"View",
       {own("Reload", "corvel:reload", "Cmd+R"), pre(Predefined::FullScreen, "Enter Full Screen"), Separator{},
        own("Zoom In", "corvel:zoom-in", "Cmd+="), own("Zoom Out", "corvel:zoom-out", "Cmd+-")}},
      {"Window",
       {pre(Predefined::Minimize), pre(Predefined::Maximize, "Zoom"), Separator{},
        pre(Predefined::BringAllToFront, "Bring All to Front")}},
      {"Help", {own("Osmira Help", "corvel:help", std::nullopt)}},
  };
  return bar;
}

// The two exact ids are tested first, since the prefix rule would otherwise turn them into events.
// For the rest the prefix is replaced: "corvel:close-tab" becomes "corvel:menu:close-tab". An id
// without the prefix, or one whose new name is not a valid event name, gives Ignore.
MenuAction menu_action(std::string_view id) {
  constexpr std::string_view kPrefix = "corvel:";
  if (id == "corvel:reload") return ReloadPage{};
  if (id == "corvel:help") return OpenHelp{};
  if (!id.starts_with(kPrefix)) return Ignore{};
  std::string name = "corvel:menu:" + std::string(id.substr(kPrefix.size()));
  if (!shell::is_valid_event_name(name)) return Ignore{};
  return EmitMenuEvent{std::move(name)};
}

// A failed start is only logged; callers get no result and carry on.
void open_with_desktop(const std::string& target, std::string_view what) {
  // Found through PATH, without a shell; not waited for, since an opener may stay until its
  // viewer closes.
  if (auto r = shell::spawn_detached({"xdg-open", target}); !r)
    std::cerr << "[corvel] failed to open " << what << ": " << r.error() << std::endl;
}

// Ignore matches no branch below, so such an id does nothing.
void on_menu_event(shell::App& app, std::string_view id) {
  std::visit(
      [&](const auto& action) {
        using T = std::decay_t<decltype(action)>;
        if constexpr (std::is_same_v<T, ReloadPage>) {
          // The menu can outlive the main window, so a reload without one is dropped.
          if (app.has_window("main")) (void)app.eval("main", std::string(kReloadScript));
        } else if constexpr (std::is_same_v<T, OpenHelp>) {
          open_with_desktop(std::string(kHelpUrl), "help url");
        } else if constexpr (std::is_same_v<T, EmitMenuEvent>) {
          (void)app.emit(action.name, nullptr);
        }
      },
      menu_action(id));
}

}  // namespace corvel::app
