// The page's main road in the real application: a workspace whose first tab runs a real
// zsh through corveld, typed into with real key presses.

#include "support/harness.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <cstdlib>
#include <fstream>

namespace corvel::e2e {
namespace {

// Screenshots for a person to look at, when CORVEL_E2E_SHOTS names a folder.
void shot(Harness& h, const std::string& name) {
  if (const char* dir = std::getenv("CORVEL_E2E_SHOTS")) h.screenshot(fs::path(dir) / (name + ".png"));
}

const char* kScreen = "Array.from(document.querySelectorAll('.xterm-rows > div'), r => r.textContent).join('\\n')";

void first_tab_runs_a_real_shell(Harness& h);

TEST(StandalonePageE2E, TheFirstTabRunsARealShellInTheWorkspace) {
  Harness h;
  try {
    first_tab_runs_a_real_shell(h);
  } catch (const std::exception& e) {
    ADD_FAILURE() << e.what() << "\n" << read_text(h.app_log());
  }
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
  ASSERT_TRUE(wait_for([&] {
    std::string stat = read_text("/proc/" + std::to_string(*first) + "/stat");
    return ::kill(*first, 0) != 0 || stat.find(") Z") != std::string::npos;
  }));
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

  ASSERT_EQ(h.xdotool({"mousemove", "700", "400", "click", "1"}), 0);
  ASSERT_EQ(h.xdotool({"type", "--delay", "20", "echo osmira-$((6*7))"}), 0);
  ASSERT_EQ(h.xdotool({"key", "Return"}), 0);
  EXPECT_TRUE(h.wait_for_page(std::string(kScreen) + ".split('\\n').some(l => l.trim() === 'osmira-42')",
                              std::chrono::seconds(20)))
      << h.execute(std::string("return ") + kScreen + ";").dump();
  shot(h, "page-shell");

  // The shell runs in the workspace's folder.
  ASSERT_EQ(h.xdotool({"type", "--delay", "20", "pwd"}), 0);
  ASSERT_EQ(h.xdotool({"key", "Return"}), 0);
  EXPECT_TRUE(h.wait_for_page(std::string(kScreen) + ".split('\\n').some(l => l.trim() === " +
                              json(repo.string()).dump() + ")"))
      << read_text(h.app_log());
}

}  // namespace
}  // namespace corvel::e2e
