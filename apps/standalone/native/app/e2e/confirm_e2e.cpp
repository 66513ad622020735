// Confirmations in the real window, answered in the real GTK message box: discarding a
// change restores the file, removing a worktree removes it, removing a workspace forgets it;
// a dirty editor tab asks before it closes, and unsaved text survives a reload and is asked
// about before the window goes. A repository with a bare remote and a second worktree, all on
// disk; every step by pointer or key, as a person takes it.

#include "support/drive.hpp"
#include "support/page_steps.hpp"

#include <gtest/gtest.h>

namespace corvel::e2e {
namespace {

struct Repo {
  fs::path remote, work, worktree;
};

Repo make_repo(Harness& h) {
  fs::path home = fs::canonical(h.root()) / "home";
  Repo r{home / "remote.git", home / "osmira-demo", home / "feature-wt"};
  git_identity(h);
  git_at(h, home, "init -q --bare remote.git");
  git_at(h, home, "clone -q remote.git osmira-demo");
  write_file(r.work / "a.txt", "one\n");
  write_file(r.work / "notes.md", "# notes\n");
  git_at(h, r.work, "add -A");
  git_at(h, r.work, "commit -qm first");
  git_at(h, r.work, "push -q -u origin main");
  git_at(h, r.work, "worktree add -q -b feature '" + r.worktree.string() + "'");
  return r;
}

const std::string kSc = ".corvel-sc";

void open_source_control(Harness& h, const std::string& shows) {
  palette_run(h, "Source Control");
  need(h.wait_for_page("document.querySelector('.corvel-sc')?.innerText.includes(" + js_text(shows) + ")",
                       std::chrono::seconds(20)),
       "source control shows no " + shows + ": " + text_of(h, kSc));
}

void source_control_road(Harness& h) {
  Repo repo = make_repo(h);
  open_workspace_picked_by_hand(h, repo.work);

  // Discard: a cancel keeps the change; the confirming button restores the file.
  write_file(repo.work / "a.txt", "one\nchanged by hand\n");
  open_source_control(h, "a.txt");
  click_on(h, "button[aria-label='Discard changes in a.txt']");
  need(message_box_shown(h, "Discard changes"), "no Discard changes box");
  shot(h, "confirm-discard");
  box_cancel(h);
  need(wait_for([&] {
         return h.xdotool({"search", "--onlyvisible", "--name", "^Discard changes$"}) != 0;
       }),
       "the box stayed");
  EXPECT_EQ(read_text(repo.work / "a.txt"), "one\nchanged by hand\n");
  click_on(h, "button[aria-label='Discard changes in a.txt']");
  need(message_box_shown(h, "Discard changes"), "no Discard changes box the second time");
  box_confirm(h);
  EXPECT_TRUE(wait_for([&] { return read_text(repo.work / "a.txt") == "one\n"; })) << read_text(repo.work / "a.txt");
  EXPECT_EQ(git_at(h, repo.work, "status --porcelain"), "");
  EXPECT_TRUE(
      h.wait_for_page("document.querySelector('.corvel-sc')?.innerText.includes('Discarded changes in a.txt') || "
                      "document.body.innerText.includes('Discarded changes in a.txt')"))
      << h.execute("return document.body.innerText;").dump();

  // Remove a worktree: gone from disk and from git's list.
  need(h.wait_for_page("document.querySelector(\"button[aria-label='Remove worktree for feature']\")"),
       "no worktree row: " + text_of(h, kSc));
  click_on(h, "button[aria-label='Remove worktree for feature']");
  need(message_box_shown(h, "Remove worktree"), "no Remove worktree box");
  shot(h, "confirm-worktree");
  box_confirm(h);
  EXPECT_TRUE(wait_for([&] { return !fs::exists(repo.worktree); })) << "the worktree folder stayed";
  EXPECT_EQ(git_at(h, repo.work, "worktree list").find("feature-wt"), std::string::npos);
  EXPECT_TRUE(h.wait_for_page("!document.querySelector(\"button[aria-label='Remove worktree for feature']\")"));

  // Remove the workspace from the sidebar: forgotten, its folder left alone.
  click_on(h, "[aria-label='Workspace actions for osmira-demo']");
  need(
      h.wait_for_page("[...document.querySelectorAll('[role=menuitem]')].some(e => e.textContent.includes('Remove from "
                      "Osmira'))"),
      "no workspace menu");
  h.execute(
      "[...document.querySelectorAll('[role=menuitem]')].find(e => e.textContent.includes('Remove from "
      "Osmira')).setAttribute('data-drive', 'remove');");
  click_on(h, "[data-drive=remove]");
  need(message_box_shown(h, "Remove workspace"), "no Remove workspace box");
  shot(h, "confirm-workspace");
  box_confirm(h);
  EXPECT_TRUE(h.wait_for_page("document.body.innerText.includes('Open a workspace to begin.')"))
      << h.execute("return document.body.innerText;").dump();
  json list = invoke(h, "db_workspaces_list");
  EXPECT_EQ(list, json({{"ok", json::array()}})) << list.dump();
  EXPECT_TRUE(fs::exists(repo.work / "a.txt"));
}

TEST(ConfirmE2E, DiscardRemoveWorktreeAndRemoveWorkspaceDoWhatTheBoxConfirmed) {
  Harness h(false);
  drive(h, source_control_road);
}

const std::string kEditorHasTyped =
    "document.querySelector('.corvel-wb .view-lines')?.textContent.replace(/\\u00a0/g, ' ').includes('typed here')";
const std::string kActiveTab = "document.querySelector('.corvel-wb-tab.is-active')?.getAttribute('aria-label')";

void open_in_editor(Harness& h, const std::string& name) {
  palette_run(h, "Toggle File Explorer");
  click_on(h, ".corvel-fx-row[title='" + name + "']");
  need(h.wait_for_page("!!document.activeElement?.closest('.corvel-wb .monaco-editor')", std::chrono::seconds(30)),
       "the editor took no focus");
}

// The menu bar's first menu, "Osmira", sits at the window's top-left corner; "Quit Osmira"
// is its last item.
void quit_from_menu(Harness& h) {
  need(h.xdotool({"mousemove", "30", "11", "click", "1"}) == 0, "xdotool click on the menu bar");
  need(h.xdotool({"sleep", "0.5", "key", "Up", "sleep", "0.2", "key", "Return"}) == 0, "xdotool Up Return");
}

void unsaved_road(Harness& h) {
  Repo repo = make_repo(h);
  open_workspace_picked_by_hand(h, repo.work);
  open_in_editor(h, "notes.md");
  keys(h, "ctrl+End");
  type_text(h, "typed here");
  need(h.wait_for_page(kEditorHasTyped), "the editor did not take the text: " + text_of(h, ".corvel-wb .view-lines"));
  need(h.wait_for_page(kActiveTab + " === '● notes.md'"), "the tab shows no unsaved mark");

  // Closing the dirty tab asks in the native box; a cancel keeps the tab and its text.
  click_on(h, "[aria-label='Close notes.md']");
  need(message_box_shown(h, "Unsaved changes"), "no Unsaved changes box for the tab");
  shot(h, "confirm-close-tab");
  box_cancel(h);
  EXPECT_TRUE(h.wait_for_page(kActiveTab + " === '● notes.md'"));

  // A reload keeps the unsaved text: the tab comes back dirty with it, the disk untouched.
  keys(h, "ctrl+shift+r");
  need(h.wait_for_page("document.documentElement.dataset.ready === '1' && " + kActiveTab + " === '● notes.md'",
                       std::chrono::seconds(30)),
       "after the reload: " + h.execute("return document.body.innerText;").dump());
  need(h.wait_for_page(kEditorHasTyped, std::chrono::seconds(30)), "the unsaved text did not come back");
  EXPECT_EQ(read_text(repo.work / "notes.md"), "# notes\n");
  shot(h, "unsaved-after-reload");

  // Osmira ▸ Quit Osmira asks; a cancel keeps the window open with the text, a discard ends it.
  auto pid = h.app_pid();
  need(pid.has_value(), "no application process");
  quit_from_menu(h);
  need(message_box_shown(h, "Unsaved changes"), "no Unsaved changes box for Quit");
  shot(h, "confirm-quit");
  box_cancel(h);
  need(h.wait_for_page(kActiveTab + " === '● notes.md'"), "the window lost its tab");
  EXPECT_FALSE(process_gone(*pid));
  quit_from_menu(h);
  need(message_box_shown(h, "Unsaved changes"), "no Unsaved changes box the second time");
  box_confirm(h);
  EXPECT_TRUE(wait_for([&] { return process_gone(*pid); })) << "the window stayed after Discard and Close";
  EXPECT_EQ(read_text(repo.work / "notes.md"), "# notes\n");
}

TEST(ConfirmE2E, UnsavedTextIsKeptByAReloadAndAskedAboutBeforeTheWindowCloses) {
  Harness h(false);
  drive(h, unsaved_road);
}

const std::string kErrorToast = "[data-sonner-toast][data-type=error]";

void save_and_push_road(Harness& h) {
  Repo repo = make_repo(h);
  open_workspace_picked_by_hand(h, repo.work);
  const fs::path notes = repo.work / "notes.md";

  // The open file is deleted by another program; the save asks in the native box whether to
  // save it anew, and the confirming button puts the text back on disk.
  open_in_editor(h, "notes.md");
  keys(h, "ctrl+End");
  type_text(h, "typed here");
  need(h.wait_for_page(kEditorHasTyped), "the editor did not take the text: " + text_of(h, ".corvel-wb .view-lines"));
  fs::remove(notes);
  keys(h, "ctrl+s");
  need(message_box_shown(h, "File deleted"), "no File deleted box: " + text_of(h, ".corvel-wb"));
  shot(h, "confirm-deleted-file");
  box_confirm(h);
  EXPECT_TRUE(wait_for([&] { return read_text(notes) == "# notes\ntyped here"; })) << read_text(notes);
  EXPECT_TRUE(h.wait_for_page(kActiveTab + " === 'notes.md'")) << h.execute("return " + kActiveTab + ";").dump();

  // In a terminal plain Ctrl+S is the shell's: the byte reaches the terminal (the line
  // discipline's flow control is off, so cat shows it) and the dirty editor is not saved.
  click_on(h, ".corvel-wb .monaco-editor .view-lines");
  keys(h, "ctrl+End");
  type_text(h, " again");
  // Every key has reached the editor before the pointer moves on.
  need(h.wait_for_page("document.querySelector('.corvel-wb .view-lines')?.textContent.replace(/\\u00a0/g, ' ')"
                       ".includes('typed here again')"),
       "the editor did not take the text: " + text_of(h, ".corvel-wb .view-lines"));
  need(h.wait_for_page(kActiveTab + " === '● notes.md'"), "the tab shows no unsaved mark");
  focus_terminal(h);
  shell_line(h, "stty -ixon; cat -v");
  need(h.xdotool({"sleep", "1", "key", "--clearmodifiers", "ctrl+s", "Return"}) == 0, "xdotool ctrl+s Return");
  need(h.wait_for_page(terminal_row_is("^S")),
       "the shell got no ^S: " + h.execute("return " + std::string(kScreenText) + ";").dump());
  EXPECT_EQ(read_text(notes), "# notes\ntyped here");
  EXPECT_EQ(h.execute("return " + kActiveTab + ";"), "● notes.md");
  keys(h, "ctrl+c");
  // The window's save key saves the editor's file from the terminal, and types nothing there.
  keys(h, "ctrl+shift+s");
  EXPECT_TRUE(wait_for([&] { return read_text(notes) == "# notes\ntyped here again"; })) << read_text(notes);
  EXPECT_TRUE(h.wait_for_page(kActiveTab + " === 'notes.md'"));
  shot(h, "save-key-from-terminal");
  shell_line(h, "echo after-$((6*7))");
  need(h.wait_for_page(terminal_row_is("after-42")), "the shell stopped taking keys");

  // A push that git refuses: the error toast keeps git's lines and stays until dismissed.
  const fs::path other = repo.remote.parent_path() / "other";
  git_at(h, repo.remote.parent_path(), "clone -q remote.git other");
  write_file(other / "theirs.txt", "theirs\n");
  git_at(h, other, "add -A");
  git_at(h, other, "commit -qm theirs");
  git_at(h, other, "push -q");
  git_at(h, repo.work, "commit -qam mine");
  palette_run(h, "Source Control");
  click_on(h, "button[aria-label='Push, 1 ahead']");
  need(h.wait_for_page("!!document.querySelector(" + js_text(kErrorToast) + ")", std::chrono::seconds(30)),
       "no error toast: " + h.execute("return document.body.innerText;").dump());
  const std::string toast = text_of(h, kErrorToast);
  EXPECT_NE(toast.find("[rejected]"), std::string::npos) << toast;
  EXPECT_NE(toast.find("\nhint: "), std::string::npos) << toast;
  // Shown once it has slid into place.
  need(h.wait_for_page("document.querySelector(" + js_text(kErrorToast) + ")?.dataset.mounted === 'true'"),
       "the toast never settled");
  need(h.xdotool({"sleep", "1"}) == 0, "xdotool sleep");
  shot(h, "error-toast-push");
  // Well past the four seconds an ordinary toast stays.
  need(h.xdotool({"sleep", "7"}) == 0, "xdotool sleep");
  EXPECT_EQ(text_of(h, kErrorToast), toast);
  click_on(h, std::string(kErrorToast) + " [data-close-button]");
  EXPECT_TRUE(h.wait_for_page("!document.querySelector(" + js_text(kErrorToast) + ")"));
  EXPECT_EQ(git_at(h, repo.work, "rev-list --count origin/main..main"), "1\n");
}

TEST(ConfirmE2E, ADeletedFileIsSavedAnewTheSaveKeyLeavesCtrlSToTheShellAndGitErrorsStay) {
  Harness h(false);
  drive(h, save_and_push_road);
}

}  // namespace
}  // namespace corvel::e2e
