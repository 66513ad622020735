/*
 * Checks the menu's id mapping, the contents of the menu bar and the rule for links handed to the
 * desktop. The functions are called directly, so no window is opened and no opener is started. The
 * expected items repeat those in app_menu in order, so adding, moving or relabelling one there
 * means editing the list here.
 */
#include <corvel/standalone/startup.hpp>

#include <gtest/gtest.h>

#include <string>

namespace corvel::app {
namespace {

TEST(MenuAction, IdentifiersMapToTheirAction) {
  EXPECT_TRUE(std::holds_alternative<ReloadPage>(menu_action("corvel:reload")));
  EXPECT_TRUE(std::holds_alternative<OpenHelp>(menu_action("corvel:help")));
  struct Case {
    const char* id;
    const char* event;  // nullptr: nothing happens
  } cases[] = {
      {"corvel:settings", "corvel:menu:settings"},
      {"corvel:close-window", "corvel:menu:close-window"},
      {"corvel:reload-all", "corvel:menu:reload-all"},  // only the exact ids are special
      {"corvel:helpful", "corvel:menu:helpful"},
      {"corvel:", "corvel:menu:"},
      {"corvel:bad id", nullptr},
      {"corvel:dot.ted", nullptr},
      {"about", nullptr},
      {"", nullptr},
      {"Corvel:settings", nullptr},
  };
  for (const auto& c : cases) {
    auto action = menu_action(c.id);
    // A null event stands for Ignore; the name comparison below needs an EmitMenuEvent to read
    // from.
    if (!c.event) {
      EXPECT_TRUE(std::holds_alternative<Ignore>(action)) << c.id;
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<EmitMenuEvent>(action)) << c.id;
    EXPECT_EQ(std::get<EmitMenuEvent>(action).name, c.event);
  }
}

// Flattens the own items of all submenus into one list, skipping separators and predefined items.
// Keys are compared after conversion: Cmd+W becomes <Control><Shift>w while Cmd+Shift+W becomes
// <Control><Shift>q, so the two stay apart. A key that cannot be converted shows as "?", and an
// item without one as an empty string.
TEST(AppMenu, SixSubmenusWithTheOwnItemsAndKeys) {
  // A made-up version shows that the about item takes it from the argument.
  auto bar = app_menu("9.8.7");
  std::vector<std::string> titles;
  std::vector<std::tuple<std::string, std::string, std::string>> own;
  for (const auto& sub : bar.submenus) {
    titles.push_back(sub.label);
    for (const auto& item : sub.items)
      if (auto* o = std::get_if<shell::OwnItem>(&item))
        own.emplace_back(o->label, o->id, o->accelerator ? shell::gtk_accelerator(*o->accelerator).value_or("?") : "");
  }
  EXPECT_EQ(titles, (std::vector<std::string>{"Osmira", "File", "Edit", "View", "Window", "Help"}));
  std::vector<std::tuple<std::string, std::string, std::string>> expected = {
      {"Settings\u2026", "corvel:settings", "<Control><Shift>comma"},
      {"New Tab", "corvel:new-tab", "<Control><Shift>t"},
      {"Split Right", "corvel:split-right", "<Control><Shift>backslash"},
      {"Split Down", "corvel:split-down", "<Control><Shift>d"},
      {"Save", "corvel:save", "<Control><Shift>s"},
      {"Close Tab", "corvel:close-tab", "<Control><Shift>w"},
      {"Close Window", "corvel:close-window", "<Control><Shift>q"},
      {"Reload", "corvel:reload", "<Control><Shift>r"},
      {"Zoom In", "corvel:zoom-in", "<Control>equal"},
      {"Zoom Out", "corvel:zoom-out", "<Control>minus"},
      {"Osmira Help", "corvel:help", ""},
  };
  EXPECT_EQ(own, expected);
  const auto& about = std::get<shell::PredefinedItem>(bar.submenus[0].items[0]);
  ASSERT_TRUE(about.about);
  EXPECT_EQ(about.about->name, "Osmira");
  EXPECT_EQ(about.about->version, "9.8.7");
}

// A pane's link reaches the desktop's opener only as a web address.
TEST(LinkToOpen, OnlyHttpAndHttpsAddressesWithAHost) {
  for (const char* ok : {"https://example.org", "http://example.org/a?b=c#d", "HTTPS://Example.org/x"})
    EXPECT_EQ(link_to_open(ok).value_or("<refused>"), ok);
  for (const char* bad : {"file:///etc/passwd", "javascript:alert(1)", "https:example.org", "https:///x", "ftp://h/",
                          "https://", "-https://x", "https://exa mple.org", "https://x/\n", "mailto:a@b", ""})
    EXPECT_FALSE(link_to_open(bad)) << bad;
  // 10 + 9000 characters, past the limit of 8192.
  EXPECT_FALSE(link_to_open("https://x/" + std::string(9000, 'a')));
}

}  // namespace
}  // namespace corvel::app
