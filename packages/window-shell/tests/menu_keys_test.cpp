// The Linux form of the menu's Mac accelerators.
#include <corvel/shell/menu.hpp>

#include <gtest/gtest.h>

namespace corvel::shell {
namespace {

// Cmd turns into Control and Shift together, which leaves plain Ctrl chords free. The zoom keys =
// and - keep plain Control. Since Cmd+W already takes Control+Shift+W, Cmd+Shift+W has to move to
// q. A chord written with Ctrl keeps the modifiers it names.
TEST(Accelerator, LinuxKeyRule) {
  struct Case {
    const char* mac;
    const char* gtk;
  } cases[] = {
      {"Cmd+T", "<Control><Shift>t"},     {"Cmd+Shift+D", "<Control><Shift>d"},
      {"Cmd+W", "<Control><Shift>w"},     {"Cmd+Shift+W", "<Control><Shift>q"},
      {"Cmd+,", "<Control><Shift>comma"}, {"Cmd+\\", "<Control><Shift>backslash"},
      {"Cmd+R", "<Control><Shift>r"},     {"Cmd+=", "<Control>equal"},
      {"Cmd+-", "<Control>minus"},        {"Ctrl+Alt+F5", "<Control><Alt>F5"},
  };
  for (const auto& c : cases) EXPECT_EQ(gtk_accelerator(c.mac).value_or("<none>"), c.gtk) << c.mac;
  // An empty text, a missing key, an unknown modifier and an unknown key name all give an empty
  // result, not a partial accelerator.
  for (const char* bad : {"", "Cmd+", "Hyper+T", "Cmd+NoSuchKey"}) EXPECT_FALSE(gtk_accelerator(bad)) << bad;
}

// GTK's own accelerator matching lets a Shift that the key's level could consume go
// missing, so plain Ctrl+\\ and Ctrl+, fired Split Right and Settings; the window matches
// exactly instead.
TEST(Accelerator, ChordsMatchTheirModifiersExactly) {
  // For these symbols the key values equal their ASCII codes. With Shift held, a US keyboard
  // reports the backslash key as a bar and the comma key as a less-than sign.
  constexpr unsigned kBackslash = 0x5c, kBar = 0x7c, kComma = 0x2c, kLess = 0x3c, kT = 0x74, kEqual = 0x3d;
  // The second value is the other symbol that the key may report under Shift; both are accepted,
  // but Control and Shift must be held either way.
  const KeyChord split{kBackslash, kBar, true, true, false};
  const KeyChord settings{kComma, kLess, true, true, false};
  // A zero second value means there is no alternative symbol to match.
  const KeyChord new_tab{kT, 0, true, true, false};
  const KeyChord zoom_in{kEqual, 0, true, false, false};
  auto press = [](unsigned key, bool ctrl, bool shift, bool alt = false, bool super = false) {
    return KeyPress{key, ctrl, shift, alt, super};
  };
  struct Case {
    const char* what;
    const KeyChord& chord;
    KeyPress press;
    bool fires;
  } cases[] = {
      {"Ctrl+Shift+\\ as the keyboard reports it", split, press(kBar, true, true), true},
      {"Ctrl+Shift+\\ on a layout where Shift keeps the symbol", split, press(kBackslash, true, true), true},
      {"plain Ctrl+\\ is the shell's quit key", split, press(kBackslash, true, false), false},
      {"Ctrl+Alt+Shift+\\", split, press(kBar, true, true, true), false},
      {"Ctrl+Shift+,", settings, press(kLess, true, true), true},
      {"plain Ctrl+,", settings, press(kComma, true, false), false},
      {"Ctrl+Shift+T", new_tab, press(kT, true, true), true},
      {"plain Ctrl+T", new_tab, press(kT, true, false), false},
      {"Super+Ctrl+Shift+T", new_tab, press(kT, true, true, false, true), false},
      {"Ctrl+= (zoom keeps plain Ctrl)", zoom_in, press(kEqual, true, false), true},
      {"plain =", zoom_in, press(kEqual, false, false), false},
  };
  // Each modifier must be equal on both sides: one too many, such as Alt or Super, stops the chord
  // just as a missing one does.
  for (const auto& c : cases) EXPECT_EQ(chord_matches(c.chord, c.press), c.fires) << c.what;
}

}  // namespace
}  // namespace corvel::shell
