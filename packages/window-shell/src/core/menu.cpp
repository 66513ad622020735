/*
 * Translates the application's accelerator texts into GTK's notation and compares key presses with
 * chords. gtk_accelerator() splits the text, reads all parts but the last as modifiers, adjusts
 * Cmd combinations and has key_name() translate the key. An unknown modifier or key gives no
 * accelerator at all, not a partial one.
 */
#include <corvel/shell/menu.hpp>

#include <cctype>
#include <map>
#include <vector>

namespace corvel::shell {
namespace {

std::optional<std::string> key_name(std::string key) {
  static const std::map<std::string, std::string> kNamed = {
      {",", "comma"},
      {".", "period"},
      {"\\", "backslash"},
      {"/", "slash"},
      {"=", "equal"},
      {"-", "minus"},
      {"+", "plus"},
      {";", "semicolon"},
      {"'", "apostrophe"},
      {"[", "bracketleft"},
      {"]", "bracketright"},
      {"`", "grave"},
      {"Enter", "Return"},
      {"Escape", "Escape"},
      {"Tab", "Tab"},
      {"Space", "space"},
      {"Backspace", "BackSpace"},
      {"Delete", "Delete"},
  };
  if (auto it = kNamed.find(key); it != kNamed.end()) return it->second;
  if (key.size() == 1 && std::isalnum(static_cast<unsigned char>(key[0])))
    return std::string(1, static_cast<char>(std::tolower(static_cast<unsigned char>(key[0]))));
  // Function keys keep their name, such as F5 or F12; a lone "F" was already taken as a letter
  // above.
  if (key.size() >= 2 && key.size() <= 3 && (key[0] == 'F') && std::isdigit(static_cast<unsigned char>(key[1])))
    return key;
  return std::nullopt;
}

}  // namespace

std::optional<std::string> gtk_accelerator(const std::string& accelerator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  // "+" separates parts, but a trailing "+" is itself the key ("Cmd++").
  while (start < accelerator.size()) {
    auto plus = accelerator.find('+', start);
    // In "Cmd++" the second search starts at the last "+", finds it at once and looks beyond it;
    // nothing follows, so "+" becomes the key.
    if (plus == start) plus = accelerator.find('+', start + 1);
    if (plus == std::string::npos) {
      parts.push_back(accelerator.substr(start));
      break;
    }
    parts.push_back(accelerator.substr(start, plus - start));
    start = plus + 1;
  }
  if (parts.empty()) return std::nullopt;
  std::string key = parts.back();
  parts.pop_back();
  bool cmd = false, ctrl = false, shift = false, alt = false;
  for (const auto& m : parts) {
    if (m == "Cmd" || m == "CmdOrCtrl" || m == "CommandOrControl" || m == "Command")
      cmd = true;
    else if (m == "Ctrl" || m == "Control")
      ctrl = true;
    else if (m == "Shift")
      shift = true;
    else if (m == "Alt" || m == "Option")
      alt = true;
    else
      return std::nullopt;
  }
  if (cmd) {
    // Plain Ctrl keys belong to the shell in a terminal pane; the application's own keys
    // take Ctrl+Shift. Zoom keeps plain Ctrl, and close window moves to Q because
    // Ctrl+Shift+W is close tab.
    ctrl = true;
    // "Cmd+T" becomes "<Control><Shift>t", "Cmd+Shift+W" becomes "<Control><Shift>q" and "Cmd+-"
    // becomes "<Control>minus". Shift is dropped for the zoom keys even if it was written.
    // "Ctrl+C" does not come through here and stays "<Control>c".
    if (key == "=" || key == "-" || key == "+") {
      shift = false;
    } else {
      if (shift && (key == "W" || key == "w")) key = "Q";
      shift = true;
    }
  }
  auto name = key_name(key);
  if (!name) return std::nullopt;
  std::string out;
  if (ctrl) out += "<Control>";
  if (shift) out += "<Shift>";
  if (alt) out += "<Alt>";
  return out + *name;
}

// Modifiers must agree exactly, and a press with Super held matches no chord. Since Shift can
// change the keyval that arrives, a chord may carry a second one in shifted; 0 there means it has
// none, so a keyval of 0 cannot match through it.
bool chord_matches(const KeyChord& chord, const KeyPress& press) {
  if (press.ctrl != chord.ctrl || press.shift != chord.shift || press.alt != chord.alt || press.super) return false;
  return press.keyval == chord.key || (chord.shifted != 0 && press.keyval == chord.shifted);
}

}  // namespace corvel::shell
