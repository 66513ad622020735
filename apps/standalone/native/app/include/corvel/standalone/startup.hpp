#pragma once

// Start-up of corvel-standalone: `run` assembles the window-shell application (plugins,
// command handler, setup step), builds the generated context on its own thread and hands
// the main thread to the event loop. `app_setup` opens the database and installs the menu.

#include <corvel/shell/app.hpp>
#include <corvel/shell/context.hpp>

#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace corvel::app {

// Generated at build time from context/app.json, context/grants.json and the built page.
std::span<const shell::Asset> embedded_assets();
shell::Context generated_context(std::span<const shell::Asset> assets);

[[noreturn]] void run();

// Every application command (a name without "plugin:") the window serves: its own two, which
// hand a file or an address to the desktop, then the dispatcher's.
std::vector<std::string_view> app_commands_served();

std::expected<void, std::string> app_setup(shell::App& app);

// The application menu: six submenus, in the order the user sees them on a Mac; the
// shell leaves out what Linux has no counterpart for. Its About item shows `version`, the
// context's, which the page's about dialog shows too.
shell::MenuBar app_menu(std::string_view version);

// The reload item's script: the page saves what a close would (bounded on its side) before it
// is replaced, since a reload runs no close sequence; a page without the hook, or one whose
// save fails or never answers, is reloaded all the same.
inline constexpr std::string_view kReloadScript =
    "(() => { const reload = () => window.location.reload(); let saving = null;"
    " try { saving = window.__corvelBeforeReload ? window.__corvelBeforeReload() : null; } catch (e) {}"
    " if (!saving) return reload(); const late = setTimeout(reload, 2000);"
    " Promise.resolve(saving).catch(() => {}).finally(() => { clearTimeout(late); reload(); }); })()";

// The address the "Osmira Help" item opens.
inline constexpr std::string_view kHelpUrl = "https://github.com/tarvo/osmira#readme";

// The licence notices shipped among the resources, which "app_open_licenses" opens.
inline constexpr std::string_view kLicensesFile = "licenses.txt";

// Opens a web address or a file with the desktop's opener (`xdg-open` on PATH), without
// waiting for it; a failure to start it is printed as "[corvel] failed to open <what>: ".
void open_with_desktop(const std::string& target, std::string_view what);

// A link a pane shows, as "app_open_link" hands it to the desktop's opener: only an http or
// https address with a host, without blanks or control characters and of a sane length, so
// no other scheme (file:, a desktop entry, an option-like word) reaches the opener.
std::expected<std::string, std::string> link_to_open(std::string_view url);

// What a menu identifier does: reload the page, open help, emit an event, or nothing.
struct ReloadPage {};
struct OpenHelp {};
struct EmitMenuEvent {
  std::string name;
};
struct Ignore {};
using MenuAction = std::variant<ReloadPage, OpenHelp, EmitMenuEvent, Ignore>;
MenuAction menu_action(std::string_view id);

void on_menu_event(shell::App& app, std::string_view id);

}  // namespace corvel::app
