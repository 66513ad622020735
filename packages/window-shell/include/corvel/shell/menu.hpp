#pragma once

// A native menu bar described as data, so the application builds it without GTK types and
// another backend can install the same description.

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace corvel::shell {

enum class Predefined {
  About,
  Services,
  Hide,
  HideOthers,
  ShowAll,
  Quit,
  Undo,
  Redo,
  Cut,
  Copy,
  Paste,
  SelectAll,
  FullScreen,
  Minimize,
  Maximize,
  BringAllToFront,
};

struct AboutMetadata {
  std::string name;
  std::string version;
};

// An item of the application's own: its click reaches the menu-event handler with `id`.
// `accelerator` uses the shell's notation: modifiers "Cmd", "Ctrl", "Shift", "Alt" joined to
// the key with "+" ("Cmd+Shift+D", "Cmd+\\"); see `accelerator_for_platform`.
struct OwnItem {
  std::string label;
  std::string id;
  std::optional<std::string> accelerator;
};

// An item whose action is native. No label: the toolkit's standard label for the kind.
struct PredefinedItem {
  Predefined kind;
  std::optional<std::string> label;
  std::optional<AboutMetadata> about;  // for Predefined::About
};

struct Separator {};

using MenuItem = std::variant<OwnItem, PredefinedItem, Separator>;

struct Submenu {
  std::string label;
  std::vector<MenuItem> items;
};

struct MenuBar {
  std::vector<Submenu> submenus;
};

// The Linux form of an accelerator written for the Mac: Cmd becomes Ctrl+Shift, except for
// the zoom keys ("=" and "-"), which keep plain Ctrl; Cmd+Shift+W (close window) becomes
// Ctrl+Shift+Q, since Ctrl+Shift+W is already close tab. Returns GTK accelerator syntax
// ("<Control><Shift>t"), or none when the text does not parse.
std::optional<std::string> gtk_accelerator(const std::string& accelerator);

// An accelerator as the window matches a key press against it: the key's symbol (lower case)
// and, for a key typed with Shift whose symbol Shift changes, the shifted symbol the keyboard
// then reports ("|" for "\\"). Symbols are X keysyms.
struct KeyChord {
  unsigned key = 0;
  unsigned shifted = 0;
  bool ctrl = false, shift = false, alt = false;
};
struct KeyPress {
  unsigned keyval = 0;  // lower case
  bool ctrl = false, shift = false, alt = false, super = false;
};
// Exact: the modifiers held are the chord's, no more and no fewer. A chord with Shift never
// takes the same key without it, so plain Ctrl keys stay with the page (and its shell).
bool chord_matches(const KeyChord& chord, const KeyPress& press);

}  // namespace corvel::shell
