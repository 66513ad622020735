// The page's main road in the real application: a workspace whose first tab runs a real
// zsh through corveld, typed into with real key presses.

#include "support/harness.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <signal.h>

#include <cstdlib>
#include <fstream>

namespace corvel::e2e {
namespace {

// Screenshots for a person to look at, when CORVEL_E2E_SHOTS names a folder.
void shot(Harness& h, const std::string& name) {
  if (const char* dir = std::getenv("CORVEL_E2E_SHOTS")) h.screenshot(fs::path(dir) / (name + ".png"));
}

// The page's light snapshot in local storage, naming one open workspace and no tab, so the
// page opens that workspace's first tab itself.
json workspace_snapshot(const fs::path& folder) {
  json ws = {{"id", "ws-e2e"}, {"path", folder.string()}, {"name", folder.filename().string()}, {"last_opened_at", 1}};
  // Later than any save the page makes in this test.
  return {{"version", 1},      {"savedAt", 4102444800000},
          {"tabs", json::array()}, {"activeIdsByWorkspace", json::object()},
          {"paneMetaByPaneId", json::object()}, {"workspaces", json::array({ws})},
          {"openIds", json::array({"ws-e2e"})}, {"currentId", "ws-e2e"}};
}

// Stores the snapshot in the application's database while the application is not running,
// newer than anything the page saved, so the next start restores it.
void store_snapshot(Harness& h, const json& snapshot) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((h.data_dir() / "corvel.db").c_str(), &db), SQLITE_OK);
  for (const char* key : {"corvel:app-snapshot:v1", "corvel:app-light-snapshot:v1"}) {
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO app_state (key, value, updated_at) VALUES (?1, ?2, ?3)", -1, &st, nullptr),
              SQLITE_OK)
        << sqlite3_errmsg(db);
    std::string text = snapshot.dump();
    sqlite3_bind_text(st, 1, key, -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 2, text.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(st, 3, snapshot["savedAt"].get<std::int64_t>());
    EXPECT_EQ(sqlite3_step(st), SQLITE_DONE) << sqlite3_errmsg(db);
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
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
  store_snapshot(h, workspace_snapshot(repo));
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
