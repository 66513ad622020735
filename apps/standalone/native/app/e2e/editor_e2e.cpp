// The file explorer, code editor, source-control panel and palette in the real application:
// Monaco and its workers from the embedded assets, saves that reach the disk, a conflict that
// keeps the user's text, and a commit made from the panel that git itself then shows.

#include "support/drive.hpp"
#include "support/page_steps.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

namespace corvel::e2e {
namespace {

void write(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

std::string git_in(Harness& h, const fs::path& repo, const std::string& args) {
  std::string cmd = "cd '" + repo.string() + "' && HOME='" + (h.root() / "home").string() +
                    "' GIT_CONFIG_NOSYSTEM=1 git " + args + " > '" + (h.root() / "git.out").string() + "' 2>&1";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << args << ": " << read_text(h.root() / "git.out");
  return read_text(h.root() / "git.out");
}

std::string page_text(Harness& h, const std::string& selector) {
  json r = h.execute(
      "const e = document.querySelector(arguments[0]); return e ? e.textContent.replace(/\\u00a0/g, ' ') : null;",
      json::array({selector}));
  return r.is_string() ? r.get<std::string>() : std::string();
}

void click(Harness& h, const std::string& selector) {
  json r = h.execute("const e = document.querySelector(arguments[0]); if (!e) return false; e.click(); return true;",
                     json::array({selector}));
  ASSERT_EQ(r, true) << selector << "\n" << h.execute("return document.body.innerText;").dump();
}

void palette(Harness& h, const std::string& search) {
  ASSERT_EQ(h.xdotool({"key", "ctrl+shift+k"}), 0);
  ASSERT_TRUE(
      h.wait_for_page("document.querySelector('.corvel-palette-input')?.placeholder === 'Type a command or search…'"));
  ASSERT_EQ(h.xdotool({"type", "--delay", "15", search}), 0);
  ASSERT_TRUE(h.wait_for_page("document.querySelector('[cmdk-item][data-selected=\"true\"]')?.textContent.includes(" +
                              json(search).dump() + ")"))
      << h.execute("return document.querySelector('.corvel-palette')?.innerText;").dump();
  ASSERT_EQ(h.xdotool({"key", "Return"}), 0);
  ASSERT_TRUE(h.wait_for_page("!document.querySelector('.corvel-palette')"));
}

void editor_road(Harness& h);

TEST(StandaloneEditorE2E, EditSaveConflictCommitAndPalette) {
  Harness h;
  drive(h, editor_road);
}

void editor_road(Harness& h) {
  fs::path repo = fs::canonical(h.root()) / "home" / "proj";
  fs::create_directories(repo / "src");
  write(h.root() / "home" / ".gitconfig",
        "[user]\n\tname = Osmira Test\n\temail = test@osmira.invalid\n[init]\n\tdefaultBranch = main\n");
  write(repo / "data.json", "{\n  \"name\": \"osmira\"\n}\n");
  write(repo / "src" / "notes.txt", "first\n");
  git_in(h, repo, "init -q");
  git_in(h, repo, "add -A");
  git_in(h, repo, "commit -qm initial");

  // The workspace is confirmed through the (scripted) folder picker, then shown after a restart.
  h.start_app();
  h.answer_dialog({{"open", repo.string()}});
  ASSERT_EQ(
      invoke(h, "plugin:dialog|open", {{"options", {{"directory", true}, {"multiple", false}}}}).value("ok", json()),
      repo.string());
  json row = invoke(h, "db_workspace_upsert_from_dialog", {{"path", repo.string()}, {"name", "proj"}});
  ASSERT_TRUE(row.contains("ok")) << row.dump();
  std::string id = row["ok"]["id"];
  auto pid = h.app_pid();
  h.stop_app();
  ASSERT_TRUE(wait_for([&] { return !pid || process_gone(*pid); }));
  store_snapshot(h, workspace_snapshot(id, repo));
  h.start_app();
  ASSERT_TRUE(h.wait_for_page("!!document.querySelector('[data-pane-id] .xterm-rows')", std::chrono::seconds(30)))
      << h.execute("return document.body.innerText;").dump();

  // Every worker the page starts is counted from here on; Monaco has not loaded yet.
  h.execute(R"(
    const W = window.Worker; window.__workers = [];
    window.Worker = function (url, opts) { window.__workers.push(String(url)); return new W(url, opts); };
    window.Worker.prototype = W.prototype;
  )");
  palette(h, "Toggle File Explorer");
  ASSERT_TRUE(h.wait_for_page("!!document.querySelector('.corvel-fx-row[title=\"data.json\"]')"));
  shot(h, "editor-explorer");
  click(h, ".corvel-fx-row[title=\"data.json\"]");
  ASSERT_TRUE(h.wait_for_page("document.querySelector('.corvel-wb .view-lines')?.textContent.includes('osmira')",
                              std::chrono::seconds(30)))
      << read_text(h.app_log());
  ASSERT_TRUE(h.wait_for_page("window.__workers.length > 0", std::chrono::seconds(20)));
  // The JSON language worker, beside Monaco's base worker; no other language's worker.
  ASSERT_TRUE(h.wait_for_page("window.__workers.some(u => u.includes('json.worker'))"))
      << h.execute("return window.__workers;").dump();
  json workers = h.execute("return window.__workers;");
  for (auto& w : workers) {
    std::string url = w;
    EXPECT_TRUE(url.starts_with("/assets/json.worker") || url.starts_with("/assets/editor.worker")) << workers.dump();
  }
  json foreign = h.execute(
      "return performance.getEntriesByType('resource').map(e => e.name).filter(n => !n.startsWith(location.origin));");
  EXPECT_EQ(foreign, json::array()) << foreign.dump();

  // Edit and save with Ctrl+S: the file on disk holds the new text.
  ASSERT_TRUE(h.wait_for_page("!!document.activeElement?.closest('.corvel-wb .monaco-editor')"));
  ASSERT_EQ(h.xdotool({"key", "ctrl+End"}), 0);
  ASSERT_EQ(h.xdotool({"type", "--delay", "20", "// saved"}), 0);
  ASSERT_TRUE(h.wait_for_page(
      "document.querySelector('.corvel-wb-tab.is-active')?.getAttribute('aria-label') === '● data.json'"));
  ASSERT_EQ(h.xdotool({"key", "ctrl+s"}), 0);
  EXPECT_TRUE(wait_for([&] { return read_text(repo / "data.json").ends_with("}\n// saved"); }))
      << read_text(repo / "data.json");
  shot(h, "editor-saved");

  // Another program changes the file under unsaved text: the next save fails with the banner
  // and keeps the text. (A clean tab would take the new text from the disk instead.)
  ASSERT_EQ(h.xdotool({"type", "--delay", "20", " kept"}), 0);
  ASSERT_TRUE(
      h.wait_for_page("document.querySelector('.corvel-wb .view-lines')?.textContent.replace(/\\u00a0/g, ' "
                      "').includes('// saved kept')"));
  write(repo / "data.json", "{ \"changed\": \"elsewhere\", \"padding\": true }\n");
  ASSERT_EQ(h.xdotool({"key", "ctrl+s"}), 0);
  ASSERT_TRUE(
      h.wait_for_page("document.querySelector('.corvel-wb-banner')?.textContent.includes('File changed on disk. Reload "
                      "before saving.')"));
  EXPECT_NE(page_text(h, ".corvel-wb .view-lines").find("// saved kept"), std::string::npos)
      << page_text(h, ".corvel-wb .view-lines");
  EXPECT_EQ(read_text(repo / "data.json"), "{ \"changed\": \"elsewhere\", \"padding\": true }\n");
  shot(h, "editor-conflict");
  click(h, ".corvel-wb-banner .corvel-btn--danger");
  EXPECT_TRUE(wait_for([&] { return read_text(repo / "data.json").ends_with("// saved kept"); }))
      << read_text(repo / "data.json");
  ASSERT_TRUE(h.wait_for_page("!document.querySelector('.corvel-wb-banner')"));

  // Stage and commit from the panel; git shows the commit and the panel turns clean.
  write(repo / "src" / "notes.txt", "second\n");
  palette(h, "Source Control");
  ASSERT_TRUE(h.wait_for_page("document.querySelector('.corvel-sc')?.textContent.includes('notes.txt')",
                              std::chrono::seconds(20)))
      << h.execute("return document.querySelector('.corvel-sc')?.innerText;").dump();
  click(h, ".corvel-sc-section .corvel-sc-link");
  ASSERT_TRUE(h.wait_for_page("document.querySelector('.corvel-sc')?.textContent.includes('Staged / 2')"))
      << h.execute("return document.querySelector('.corvel-sc')?.innerText;").dump();
  shot(h, "git-staged");
  h.execute("document.querySelector('.corvel-sc-message').focus();");
  ASSERT_EQ(h.xdotool({"type", "--delay", "20", "Edit from Osmira"}), 0);
  ASSERT_EQ(h.xdotool({"key", "ctrl+Return"}), 0);
  EXPECT_TRUE(wait_for([&] { return git_in(h, repo, "log -1 --format=%s").starts_with("Edit from Osmira"); }));
  EXPECT_TRUE(h.wait_for_page("document.querySelector('.corvel-sc')?.textContent.includes('Working tree clean')"))
      << h.execute("return document.querySelector('.corvel-sc')?.innerText;").dump();
  shot(h, "git-clean");

  // The palette opens a new tab at a folder of the workspace.
  palette(h, (repo / "src").string());
  EXPECT_TRUE(h.wait_for_page("Array.from(document.querySelectorAll('.corvel-pane-cwd')).some(e => e.title === " +
                              json((repo / "src").string()).dump() + ")"))
      << h.execute("return document.body.innerText;").dump();
}

const std::string kEditorLines =
    "(document.querySelector('.corvel-wb .view-lines')?.textContent.replace(/\\u00a0/g, ' ') ?? '')";
const std::string kSelectedLabel =
    "document.querySelector('[cmdk-item][data-selected=\"true\"] .corvel-palette-label')?.textContent";

// A screenshot once the window has drawn what the page already holds.
void settled_shot(Harness& h, const std::string& name) {
  h.xdotool({"sleep", "0.7"});
  shot(h, name);
}

// Types into the palette and looks at what Enter would run before pressing it.
void palette_pick(Harness& h, const std::string& typed, const std::string& shot_name) {
  keys(h, "ctrl+shift+k");
  need(h.wait_for_page("!!document.querySelector('.corvel-palette-input')"), "the palette did not open");
  type_text(h, typed);
  need(h.wait_for_page("document.querySelector('.corvel-palette-input')?.value === " + js_text(typed)),
       "the palette did not take " + typed);
  need(h.wait_for_page(kSelectedLabel + " === " + js_text(typed)),
       "the palette highlights " + h.execute("return " + kSelectedLabel + ";").dump() + " for " + typed + ": " +
           text_of(h, ".corvel-palette"));
  settled_shot(h, shot_name);
  keys(h, "Return");
  need(h.wait_for_page("!document.querySelector('.corvel-palette')"), "the palette stayed open");
}

// What the shell does in a sub-folder shows after "Refresh files"; a clean tab follows its
// file as the shell and a branch switch change it; the palette runs the item typed whole.
void follow_road(Harness& h) {
  const fs::path home = fs::canonical(h.root()) / "home";
  const fs::path repo = home / "shop";
  git_identity(h);
  git_at(h, home, "init -q --bare remote.git");
  git_at(h, home, "clone -q remote.git shop");
  fs::create_directories(repo / "src" / "deep");
  fs::create_directories(home / "gone");
  write_file(repo / "src" / "app.txt", "first\n");
  write_file(repo / "src" / "deep" / "keep.txt", "kept\n");
  write_file(repo / "README.md", "# shop\n");
  git_at(h, repo, "add -A");
  git_at(h, repo, "commit -qm first");
  git_at(h, repo, "push -q -u origin main");
  open_confirmed_workspace(h, repo);
  // A second workspace, known to the page from its next load (View ▸ Reload).
  json other = invoke(h, "db_workspace_upsert", {{"path", (home / "gone").string()}, {"name", "gone"}});
  need(other.contains("ok"), "no second workspace: " + other.dump());
  keys(h, "ctrl+shift+r");
  need(h.wait_for_page(
           "document.documentElement.dataset.ready === '1' && " + std::string(kScreenText) + ".includes('shop')",
           std::chrono::seconds(30)),
       "no prompt after the reload: " + h.execute("return document.body.innerText;").dump());
  focus_terminal(h);

  palette_run(h, "Toggle File Explorer");
  click_on(h, ".corvel-fx-row[title='src']");
  need(h.wait_for_page("!!document.querySelector(\".corvel-fx-row[title='src/app.txt']\")"), "src did not expand");
  focus_terminal(h);
  shell_line(h, "echo made > src/fresh.txt");
  need(wait_for([&] { return fs::exists(repo / "src" / "fresh.txt"); }), "the shell made no file");
  click_on(h, "button[aria-label='Refresh files']");
  EXPECT_TRUE(h.wait_for_page("!!document.querySelector(\".corvel-fx-row[title='src/fresh.txt']\")"))
      << text_of(h, ".corvel-fx");
  settled_shot(h, "explorer-refreshed-subfolder");

  // A clean tab takes its file's new text, from the shell and from a branch switch.
  click_on(h, ".corvel-fx-row[title='src/app.txt']");
  need(h.wait_for_page(kEditorLines + ".includes('first')", std::chrono::seconds(30)), "app.txt did not open");
  focus_terminal(h);
  shell_line(h, "echo changed-by-shell > src/app.txt");
  EXPECT_TRUE(h.wait_for_page(kEditorLines + ".includes('changed-by-shell')", std::chrono::seconds(30)))
      << h.execute("return " + kEditorLines + ";").dump();
  settled_shot(h, "clean-tab-followed");
  shell_line(
      h, "git checkout -q -b other && echo on-other > src/app.txt && git commit -qam other && git checkout -q main");
  EXPECT_TRUE(h.wait_for_page(kEditorLines + ".includes('first') && !" + kEditorLines + ".includes('on-other')",
                              std::chrono::seconds(30)))
      << h.execute("return " + kEditorLines + ";").dump();
  EXPECT_EQ(h.execute("return document.querySelector('.corvel-wb-tab.is-active')?.getAttribute('aria-label');"),
            "app.txt");

  // A folder's name typed whole: Enter opens a tab there, not an action.
  palette_pick(h, "deep", "palette-exact-folder");
  EXPECT_TRUE(h.wait_for_page("Array.from(document.querySelectorAll('.corvel-pane-cwd')).some(e => e.title === " +
                              js_text((repo / "src" / "deep").string()) + ")"))
      << h.execute("return document.body.innerText;").dump();
  // A workspace's name typed whole: Enter switches to it.
  palette_pick(h, "gone", "palette-exact-match");
  EXPECT_TRUE(h.wait_for_page("document.querySelector('.corvel-status-cwd')?.innerText.includes('gone')"))
      << text_of(h, ".corvel-statusbar");
  EXPECT_EQ(h.execute("return document.querySelectorAll('.corvel-dialog').length;"), 0);
}

TEST(StandaloneEditorE2E, RefreshedSubFoldersTabsThatFollowTheDiskAndExactPaletteMatches) {
  Harness h;
  drive(h, follow_road);
}

}  // namespace
}  // namespace corvel::e2e
