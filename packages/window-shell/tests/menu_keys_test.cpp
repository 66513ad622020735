// The Linux form of the menu's Mac accelerators.
#include <corvel/shell/menu.hpp>

#include <gtest/gtest.h>

namespace corvel::shell {
namespace {

TEST(Accelerator, LinuxKeyRule) {
  struct Case {
    const char* mac;
    const char* gtk;
  } cases[] = {
      {"Cmd+T", "<Control><Shift>t"},          {"Cmd+Shift+D", "<Control><Shift>d"},
      {"Cmd+W", "<Control><Shift>w"},          {"Cmd+Shift+W", "<Control><Shift>q"},
      {"Cmd+,", "<Control><Shift>comma"},      {"Cmd+\\", "<Control><Shift>backslash"},
      {"Cmd+R", "<Control><Shift>r"},          {"Cmd+=", "<Control>equal"},
      {"Cmd+-", "<Control>minus"},             {"Ctrl+Alt+F5", "<Control><Alt>F5"},
  };
  for (const auto& c : cases) EXPECT_EQ(gtk_accelerator(c.mac).value_or("<none>"), c.gtk) << c.mac;
  for (const char* bad : {"", "Cmd+", "Hyper+T", "Cmd+NoSuchKey"}) EXPECT_FALSE(gtk_accelerator(bad)) << bad;
}

}  // namespace
}  // namespace corvel::shell
