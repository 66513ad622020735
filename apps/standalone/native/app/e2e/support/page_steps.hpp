#pragma once

// Steps of a drive as a person takes them: the pointer on what the page shows (WebDriver's
// element click, which WebKit delivers as real mouse input), keys and the real GTK dialogs
// through xdotool, and git run in real repositories. Each step throws when what it waits for
// does not happen, so `drive` reports it with the application's log.

#include "harness.hpp"

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>

namespace corvel::e2e {

inline void need(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error(what);
}

inline void write_file(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

// Runs git in `dir` with the harness's HOME; its output, or a throw with it when git fails.
inline std::string git_at(Harness& h, const fs::path& dir, const std::string& args) {
  fs::path out = h.root() / "git.out";
  std::string cmd = "cd '" + dir.string() + "' && HOME='" + (h.root() / "home").string() +
                    "' GIT_CONFIG_NOSYSTEM=1 git " + args + " > '" + out.string() + "' 2>&1";
  int rc = std::system(cmd.c_str());
  std::string text = read_text(out);
  need(rc == 0, "git " + args + " failed: " + text);
  return text;
}

// A git identity and "main" as the first branch for every repository of the test.
inline void git_identity(Harness& h) {
  write_file(h.root() / "home" / ".gitconfig",
             "[user]\n\tname = Osmira Test\n\temail = test@osmira.invalid\n[init]\n\tdefaultBranch = main\n");
}

// The page's text of the first element `css` finds, or "" when there is none.
inline std::string text_of(Harness& h, const std::string& css) {
  json r = h.execute(
      "const e = document.querySelector(arguments[0]); return e ? e.innerText.replace(/\\u00a0/g, ' ') : null;",
      json::array({css}));
  return r.is_string() ? r.get<std::string>() : std::string();
}

inline std::string js_text(const std::string& s) {
  return json(s).dump();
}

// A pointer click on the element `css` finds, once it is there.
inline void click_on(Harness& h, const std::string& css) {
  need(h.wait_for_page("document.querySelector(" + js_text(css) + ")"),
       "nothing to click at " + css + ": " + h.execute("return document.body.innerText;").dump());
  json found = h.command("POST", "/element", {{"using", "css selector"}, {"value", css}});
  need(found.is_object() && !found.empty(), "WebDriver found no element at " + css);
  h.command("POST", "/element/" + found.begin().value().get<std::string>() + "/click", json::object());
}

inline void keys(Harness& h, const std::string& combo) {
  need(h.xdotool({"key", "--clearmodifiers", combo}) == 0, "xdotool key " + combo);
}

inline void type_text(Harness& h, const std::string& text) {
  need(h.xdotool({"type", "--delay", "20", text}) == 0, "xdotool type " + text);
}

// Opens the command palette with its key, types `search` and presses Enter once the highlighted
// item is the one whose label is `label` (the search itself when empty).
inline void palette_run(Harness& h, const std::string& search, const std::string& label = {}) {
  keys(h, "ctrl+shift+k");
  need(h.wait_for_page("document.querySelector('.corvel-palette-input')?.placeholder === 'Type a command or search…'"),
       "the palette did not open");
  type_text(h, search);
  const std::string want = label.empty() ? search : label;
  need(h.wait_for_page("document.querySelector('[cmdk-item][data-selected=\"true\"] .corvel-palette-label')"
                       "?.textContent === " +
                       js_text(want)),
       "the palette highlights no " + want + ": " + text_of(h, ".corvel-palette"));
  keys(h, "Return");
  need(h.wait_for_page("!document.querySelector('.corvel-palette')"), "the palette stayed open");
}

// A pointer click into the shown tab's terminal, which takes the keys from then on.
inline void focus_terminal(Harness& h) {
  click_on(h, ".corvel-tab-layer:not([hidden]) .corvel-xterm-host");
  need(h.wait_for_page("document.activeElement?.classList.contains('xterm-helper-textarea')"),
       "the terminal took no focus");
}

// Types a command line into the focused terminal and presses Return.
inline void shell_line(Harness& h, const std::string& line) {
  type_text(h, line);
  keys(h, "Return");
}

// The page expression: a row of the shown terminal reads `row` (trimmed).
inline std::string terminal_row_is(const std::string& row) {
  return "Array.from(document.querySelectorAll('.corvel-tab-layer:not([hidden]) .xterm-rows > div'))"
         ".some(r => r.textContent.replace(/\\u00a0/g, ' ').trim() === " +
         js_text(row) + ")";
}

// The real GTK message box titled `title`, focused; false when it does not appear within
// `limit` (xdotool's own --sync search would wait for ever, until the test's time ran out).
inline bool message_box_shown(Harness& h, const std::string& title,
                              std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const std::string name = "^" + title + "$";
  if (!wait_for([&] { return h.xdotool({"search", "--onlyvisible", "--name", name}) == 0; }, limit)) return false;
  return h.xdotool({"search", "--onlyvisible", "--name", name, "windowfocus", "--sync"}) == 0;
}

// Answers the focused message box: Escape closes it (its "Cancel"); Tab from the default
// "Cancel" reaches the confirming button, which space presses.
inline void box_cancel(Harness& h) {
  keys(h, "Escape");
}
inline void box_confirm(Harness& h) {
  need(h.xdotool({"key", "--clearmodifiers", "--delay", "100", "Tab", "space"}) == 0, "xdotool Tab space");
}

// Makes `folder` a confirmed workspace through the real folder chooser (the user types the
// folder's name, which lies in the home folder), restarts the application into it and waits
// for the first shell's prompt. For a harness that shows the real dialogs.
inline std::string open_workspace_picked_by_hand(Harness& h, const fs::path& folder) {
  h.start_app();
  h.execute(
      "window.__picked = undefined; window.__CORVEL__.invoke('plugin:dialog|open', {options: {directory: true, "
      "multiple: false, title: 'Pick the workspace'}}).then(v => window.__picked = {ok: v}, e => window.__picked = "
      "{err: String(e)});");
  need(h.xdotool({"search", "--sync", "--onlyvisible", "--name", "^Pick the workspace$", "windowfocus", "--sync"}) == 0,
       "the folder chooser did not open");
  keys(h, "ctrl+l");
  type_text(h, folder.filename().string());
  // The chooser completes a folder's name inline with a selected "/", which would open the
  // folder instead of choosing it: Delete takes the completion away.
  need(h.xdotool({"sleep", "0.5", "key", "--clearmodifiers", "Delete", "sleep", "0.3", "key", "--clearmodifiers",
                  "Return"}) == 0,
       "xdotool Delete Return");
  need(h.wait_for_page("window.__picked !== undefined"), "the chooser gave no answer");
  json picked = h.execute("return window.__picked;");
  need(picked.value("ok", json()) == folder.string(), "the chooser answered " + picked.dump());
  return adopt_confirmed_folder(h, folder);
}

}  // namespace corvel::e2e
