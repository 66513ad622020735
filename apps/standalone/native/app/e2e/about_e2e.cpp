// The frame of the real window: toolbar and status bar around a workspace that is a git
// repository, and the about dialog opened from the command palette, whose licence link
// hands the shipped notices to the desktop's opener (the stub xdg-open of the harness).

#include "support/drive.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace corvel::e2e {
namespace {

void about_road(Harness& h) {
  fs::path repo = fs::canonical(h.root()) / "home" / "proj";
  fs::create_directories(repo);
  ASSERT_EQ(std::system(("git init -q -b main '" + repo.string() + "'").c_str()), 0);
  open_confirmed_workspace(h, repo);

  // The status bar: the workspace, its folder, and the branch of the repository.
  ASSERT_TRUE(h.wait_for_page("document.querySelector('[role=status]')?.textContent.includes('main')"))
      << h.execute("return document.querySelector('[role=status]')?.textContent;").dump();
  EXPECT_TRUE(
      h.execute("return document.querySelector('[role=status]').textContent.includes('home/proj');").get<bool>());
  shot(h, "frame-workspace");

  ASSERT_EQ(h.xdotool({"mousemove", "700", "400", "click", "1"}), 0);
  ASSERT_EQ(h.xdotool({"key", "--clearmodifiers", "ctrl+shift+k"}), 0);
  ASSERT_TRUE(h.wait_for_page("!!document.querySelector('[cmdk-input]')"));
  // The palette as it opens, once its lists are in.
  if (h.wait_for_page("document.querySelectorAll('[cmdk-group-heading]').length >= 2")) shot(h, "palette-open");
  ASSERT_EQ(h.xdotool({"type", "--delay", "20", "About Osmira"}), 0);
  ASSERT_EQ(h.xdotool({"key", "Return"}), 0);
  const std::string dialog = "document.querySelector('[aria-labelledby=corvel-about-title]')";
  ASSERT_TRUE(h.wait_for_page(dialog)) << h.execute("return document.body.innerText;").dump();
  // A Linux desktop has no privacy panes to send anyone to: the dialog offers none.
  EXPECT_FALSE(h.execute("return " + dialog + ".textContent.includes('Full Disk Access');").get<bool>());
  shot(h, "about");

  const std::string link = "[...document.querySelectorAll('a')].find(a => a.textContent === 'Open-source licenses')";
  EXPECT_EQ(h.execute("return " + link + ".target;"), "_blank");
  h.execute(link + ".click();");
  ASSERT_TRUE(wait_for([&] { return !read_text(h.xdg_open_log()).empty(); })) << read_text(h.app_log());
  std::string opened = read_text(h.xdg_open_log());
  ASSERT_TRUE(opened.ends_with("/licenses.txt\n")) << opened;
  fs::path notices = opened.substr(0, opened.size() - 1);
  std::string text = read_text(notices);
  // The native libraries, and every package the page ships with its own licence text.
  for (const char* expect : {"WebKitGTK 4.1", "SQLite (libsqlite3): public domain", "\nreact 18.3.1: MIT\n",
                             "\n@xterm/xterm 6.0.0: MIT\n", "Permission is hereby granted"})
    EXPECT_NE(text.find(expect), std::string::npos) << expect;
  EXPECT_EQ(text.find("\nvite "), std::string::npos) << "a build tool is not shipped";
  // The dialog stays until Done.
  EXPECT_TRUE(h.execute("return !!" + dialog + ";").get<bool>());
  h.execute("[..." + dialog + ".querySelectorAll('button')].find(b => b.textContent === 'Done').click();");
  EXPECT_TRUE(h.wait_for_page("!" + dialog));
}

TEST(AboutE2E, TheFrameAndTheAboutDialogWithItsShippedLicences) {
  Harness h;
  drive(h, about_road);
}

}  // namespace
}  // namespace corvel::e2e
