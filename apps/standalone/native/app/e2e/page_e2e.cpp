// The page's main road in the real application: a workspace whose first tab runs a real
// zsh through corveld, typed into with real key presses.

#include "support/drive.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <cstdlib>
#include <fstream>

namespace corvel::e2e {
namespace {

const char* kScreen = "Array.from(document.querySelectorAll('.xterm-rows > div'), r => r.textContent).join('\\n')";

void first_tab_runs_a_real_shell(Harness& h);

TEST(StandalonePageE2E, TheFirstTabRunsARealShellInTheWorkspace) {
  Harness h;
  drive(h, first_tab_runs_a_real_shell);
}

void first_tab_runs_a_real_shell(Harness& h) {
  fs::path repo = h.root() / "home" / "proj";
  fs::create_directories(repo);
  ASSERT_EQ(std::system(("git init -q '" + repo.string() + "'").c_str()), 0);
  // A first start makes the database; the snapshot goes in while the application is down.
  h.start_app();
  ASSERT_TRUE(h.wait_for_page("document.documentElement.dataset.ready === '1'"));
  auto first = h.app_pid();
  ASSERT_TRUE(first);
  h.stop_app();
  // The page runs its close sequence before the window goes; the next start waits for it.
  ASSERT_TRUE(wait_for([&] { return process_gone(*first); }));
  store_snapshot(h, workspace_snapshot("ws-e2e", repo));
  h.start_app();
  // The page closed the window itself at the stop; the window opens shown all the same.
  ASSERT_TRUE(h.wait_for_page("document.visibilityState === 'visible'"));
  ASSERT_TRUE(h.wait_for_page("!!document.querySelector('[data-pane-id] .xterm-rows')"))
      << h.execute("return document.body.innerText;").dump();
  // The shell is up once it has drawn its prompt.
  bool drawn = h.wait_for_page(std::string(kScreen) + ".trim().length > 0", std::chrono::seconds(30));
  ASSERT_TRUE(drawn) << h.execute(std::string("return ") + kScreen + ";").dump();
  EXPECT_EQ(h.execute("return document.querySelector('.corvel-pane-cwd').title;"), repo.string());

  // Types a line as a person would and presses Return.
  auto type_line = [&](const std::string& line) {
    ASSERT_EQ(h.xdotool({"type", "--delay", "20", line}), 0);
    ASSERT_EQ(h.xdotool({"key", "Return"}), 0);
  };
  auto shows_line = [&](const std::string& line) {
    return h.wait_for_page(std::string(kScreen) + ".split('\\n').some(l => l.trim() === " + json(line).dump() + ")",
                           std::chrono::seconds(30));
  };
  const auto screen = [&] { return h.execute(std::string("return ") + kScreen + ";").dump(); };

  ASSERT_EQ(h.xdotool({"mousemove", "700", "400", "click", "1"}), 0);
  type_line("echo osmira-$((6*7))");
  EXPECT_TRUE(shows_line("osmira-42")) << screen();
  shot(h, "page-shell");

  // The shell runs in the workspace's folder.
  type_line("pwd");
  EXPECT_TRUE(shows_line(repo.string())) << read_text(h.app_log());

  // Ctrl+C in a flood: the terminal's flush reaches the pane, and the prompt comes back
  // with the shell still there to take the next line.
  type_line("yes");
  ASSERT_TRUE(h.wait_for_page(std::string(kScreen) + ".split('\\n').filter(l => l.trim() === 'y').length > 5",
                              std::chrono::seconds(20)));
  shot(h, "page-flood");
  ASSERT_EQ(h.xdotool({"key", "ctrl+c"}), 0);
  EXPECT_TRUE(h.wait_for_page("window.__corvelRoad && window.__corvelRoad.flushes > 0", std::chrono::seconds(20)))
      << h.execute("return window.__corvelRoad;").dump();
  type_line("echo after-$((6*7))");
  EXPECT_TRUE(shows_line("after-42")) << screen();
  shot(h, "page-interrupted");
}

// The shells running in `folder`: zsh processes whose working folder it is.
int shells_in(const fs::path& folder) {
  int n = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string comm = read_text(e.path() / "comm");
    std::error_code ec2;
    if (comm == "zsh\n" && fs::read_symlink(e.path() / "cwd", ec2) == folder) ++n;
  }
  return n;
}

// Clicks the first enabled button showing `text`, once there is one.
void click_button(Harness& h, const std::string& text) {
  ASSERT_TRUE(
      h.wait_for_page("(() => { const b = Array.from(document.querySelectorAll('button')).find(b => !b.disabled && "
                      "b.textContent.includes(" +
                      json(text).dump() + ")); if (b) b.click(); return !!b; })()"))
      << text;
}

// Opening a folder through the system picker (scripted here) makes it the current workspace
// with a first tab in it; a split gets its own shell, and closing it ends exactly that one.
TEST(StandalonePageE2E, APickedFolderGetsATabAndASplitGetsItsOwnShell) {
  Harness h;
  fs::path repo = h.root() / "home" / "picked";
  fs::create_directories(repo);
  ASSERT_EQ(std::system(("git init -q '" + repo.string() + "'").c_str()), 0);
  h.answer_dialog({{"open", repo.string()}});
  h.start_app();
  ASSERT_TRUE(h.wait_for_page("!!document.querySelector('[aria-label=\"Open workspace\"]')"));
  h.execute("document.querySelector('[aria-label=\"Open workspace\"]').click();");
  click_button(h, "Open From Folder");
  ASSERT_TRUE(h.wait_for_page("document.querySelectorAll('[data-pane-id]').length === 1"));
  EXPECT_EQ(h.execute("return document.querySelector('.corvel-pane-cwd').title;"), repo.string());
  ASSERT_TRUE(wait_for([&] { return shells_in(repo) == 1; }, std::chrono::seconds(30))) << shells_in(repo);

  // Split down from the menu's accelerator; the folder is a repository, so the branch prompt
  // asks first, and its default starts the new shell in the same folder.
  ASSERT_EQ(h.xdotool({"mousemove", "700", "400", "click", "1"}), 0);
  ASSERT_EQ(h.xdotool({"key", "--clearmodifiers", "ctrl+shift+d"}), 0);
  click_button(h, "Start terminal");
  ASSERT_TRUE(h.wait_for_page("document.querySelectorAll('[data-pane-id]').length === 2"))
      << h.execute("return document.body.innerText;").dump();
  ASSERT_TRUE(wait_for([&] { return shells_in(repo) == 2; }, std::chrono::seconds(30))) << shells_in(repo);
  shot(h, "page-split");

  // Close Tab (Ctrl+Shift+W) closes the active pane, the new one, and only its shell ends.
  ASSERT_EQ(h.xdotool({"key", "--clearmodifiers", "ctrl+shift+w"}), 0);
  ASSERT_TRUE(h.wait_for_page("document.querySelectorAll('[data-pane-id]').length === 1"));
  EXPECT_TRUE(wait_for([&] { return shells_in(repo) == 1; }, std::chrono::seconds(20))) << shells_in(repo);

  // Quit and start again: the tab comes back with its scrollback above the marker, and a new
  // shell below it.
  ASSERT_EQ(h.xdotool({"mousemove", "700", "400", "click", "1"}), 0);
  ASSERT_EQ(h.xdotool({"type", "--delay", "20", "echo kept-$((2+3))"}), 0);
  ASSERT_EQ(h.xdotool({"key", "Return"}), 0);
  const std::string has_kept = std::string(kScreen) + ".split('\\n').some(l => l.trim() === 'kept-5')";
  ASSERT_TRUE(h.wait_for_page(has_kept));
  auto pid = h.app_pid();
  ASSERT_TRUE(pid);
  // The window's close (as its close button does): the page saves and ends its sessions.
  try {
    h.execute("window.__CORVEL__.invoke('plugin:window|close');");
  } catch (const std::exception&) {
  }
  ASSERT_TRUE(wait_for([&] { return process_gone(*pid); }));
  EXPECT_TRUE(wait_for([&] { return shells_in(repo) == 0; }, std::chrono::seconds(20))) << shells_in(repo);
  h.start_app();
  ASSERT_TRUE(h.wait_for_page("document.querySelectorAll('[data-pane-id]').length === 1"));
  EXPECT_TRUE(h.wait_for_page(has_kept + " && " + kScreen + ".includes('previous session')"))
      << h.execute(std::string("return ") + kScreen + ";").dump();
  EXPECT_TRUE(wait_for([&] { return shells_in(repo) == 1; }, std::chrono::seconds(30))) << shells_in(repo);
  shot(h, "page-restored");
}

}  // namespace
}  // namespace corvel::e2e
