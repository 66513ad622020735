// The dialog plugin in the real application: scripted answers under automation, the
// folder a pick returns becoming a confirmed workspace (and nothing else becoming one), and
// the real GTK dialogs answered from the keyboard.

#include "support/harness.hpp"

#include <gtest/gtest.h>

namespace corvel::e2e {
namespace {

const json kPickFolder = {{"options", {{"directory", true}, {"multiple", false}}}};
const json kRemoveBox = {{"message", "Remove proj from Osmira?"},
                         {"title", "Remove workspace"},
                         {"kind", "warning"},
                         {"buttons", json::array({"Remove", "Cancel"})}};

TEST(DialogE2E, APickedFolderBecomesAConfirmedWorkspaceAndNoOtherDoes) {
  Harness h;
  fs::path proj = h.root() / "home" / "proj";
  fs::path elsewhere = h.root() / "home" / "elsewhere";
  fs::create_directories(proj);
  fs::create_directories(elsewhere);
  h.start_app();

  // Before the pick the folder is just what the page says.
  json refused = invoke(h, "db_workspace_upsert_from_dialog", {{"path", proj.string()}, {"name", "proj"}});
  EXPECT_EQ(refused, json({{"err",
                            "Only a folder chosen in the folder picker, or made by clone or create, can be "
                            "added as a workspace: " +
                                proj.string()}}));

  h.answer_dialog({{"open", proj.string()}});
  h.answer_dialog({{"open", nullptr}});
  h.answer_dialog({{"message", "Remove"}});
  h.answer_dialog({{"message", "Cancel"}});
  EXPECT_EQ(invoke(h, "plugin:dialog|open", kPickFolder), json({{"ok", proj.string()}}));
  EXPECT_EQ(invoke(h, "plugin:dialog|open", kPickFolder), json({{"ok", nullptr}}));
  EXPECT_EQ(invoke(h, "plugin:dialog|message", kRemoveBox), json({{"ok", "Remove"}}));
  EXPECT_EQ(invoke(h, "plugin:dialog|message", kRemoveBox), json({{"ok", "Cancel"}}));
  json none_left = invoke(h, "plugin:dialog|open", kPickFolder);
  EXPECT_TRUE(none_left["err"].get<std::string>().starts_with("no dialog answer left")) << none_left.dump();

  // Replies reach the page with their keys in the record's field order, in lists as well.
  json added = h.execute_async(R"(
    const done = arguments[arguments.length - 1]; const b = window.__CORVEL__;
    (async () => {
      const row = await b.invoke('db_workspace_upsert_from_dialog', {path: arguments[0], name: 'proj'});
      const plain = await b.invoke('db_workspace_upsert', {path: '/not/confirmed', name: 'plain'});
      const list = await b.invoke('db_workspaces_list', {});
      done({row, keys: [Object.keys(row), Object.keys(plain), ...list.map((r) => Object.keys(r))]});
    })().catch((e) => done({err: String(e)}));
  )",
                               json::array({proj.string()}));
  ASSERT_FALSE(added.contains("err")) << added.dump();
  const json field_order = json::array({"id", "path", "name", "last_opened_at"});
  EXPECT_EQ(added["keys"], json::array({field_order, field_order, field_order, field_order}));
  EXPECT_EQ(added["row"]["path"], proj.string());

  json other = invoke(h, "db_workspace_upsert_from_dialog", {{"path", elsewhere.string()}, {"name", "x"}});
  EXPECT_TRUE(other.contains("err")) << other.dump();
  // Once confirmed, the folder stays confirmed in the next run (the picks of this one are gone).
  h.stop_app();
  h.start_app();
  EXPECT_TRUE(invoke(h, "db_workspace_upsert_from_dialog", {{"path", proj.string()}, {"name", "proj"}}).contains("ok"));
  EXPECT_TRUE(
      invoke(h, "db_workspace_upsert_from_dialog", {{"path", elsewhere.string()}, {"name", "x"}}).contains("err"));
}

TEST(DialogE2E, BadRequestsAndMismatchedAnswersGetClearErrors) {
  Harness h;
  h.start_app();
  struct Case {
    const char* command;
    json args;
    json answer;  // null: no answer is used
    std::string error_start;
  } cases[] = {
      {"plugin:dialog|open", {{"options", {{"directory", "yes"}}}}, nullptr, "invalid directory for dialog open"},
      {"plugin:dialog|message", {{"title", "t"}}, nullptr, "dialog message needs a message"},
      {"plugin:dialog|message", {{"message", "m"}, {"kind", "shout"}}, nullptr, "unknown dialog kind \"shout\""},
      {"plugin:dialog|open", kPickFolder, {{"message", "OK"}}, "dialog answer 1 is for message, not open"},
      {"plugin:dialog|open",
       kPickFolder,
       {{"open", "relative/dir"}},
       "dialog answer 2 for open is not null or an absolute path"},
      {"plugin:dialog|message",
       kRemoveBox,
       {{"message", "Keep"}},
       "dialog answer 3 for message is not one of its buttons"},
      {"plugin:dialog|save", json::object(), nullptr, "command plugin:dialog|save is not implemented yet"},
      {"plugin:dialog|ask", json::object(), nullptr, "Command plugin:dialog|ask not allowed by ACL"},
  };
  for (const auto& c : cases) {
    if (!c.answer.is_null()) h.answer_dialog(c.answer);
    json r = invoke(h, c.command, c.args);
    ASSERT_TRUE(r.contains("err")) << c.command << " " << r.dump();
    EXPECT_TRUE(r["err"].get<std::string>().starts_with(c.error_start)) << r["err"] << " / " << c.error_start;
  }
}

// The real dialogs: nothing is scripted, the user answers with the keyboard.
TEST(DialogE2E, RealDialogsAnswerWithWhatTheUserChose) {
  Harness h(false);
  fs::path proj = h.root() / "home" / "picked_by_hand";
  fs::create_directories(proj);
  h.start_app();
  auto ask = [&](const std::string& cmd, const json& args) {
    h.execute(
        "window.__answer = undefined; window.__CORVEL__.invoke(arguments[0], arguments[1])"
        ".then(v => window.__answer = {ok: v}, e => window.__answer = {err: String(e)});",
        json::array({cmd, args}));
  };
  auto answer = [&] {
    EXPECT_TRUE(h.wait_for_page("window.__answer !== undefined"));
    return h.execute("return window.__answer;");
  };

  ask("plugin:dialog|message", kRemoveBox);
  ASSERT_EQ(h.xdotool({"search", "--sync", "--onlyvisible", "--name", "^Remove workspace$", "windowfocus", "--sync"}),
            0);
  ASSERT_EQ(h.xdotool({"key", "--clearmodifiers", "Escape"}), 0);
  EXPECT_EQ(answer(), json({{"ok", "Cancel"}})) << "dismissing the box is no yes";

  ask("plugin:dialog|message", kRemoveBox);
  ASSERT_EQ(h.xdotool({"search", "--sync", "--onlyvisible", "--name", "^Remove workspace$", "windowfocus", "--sync"}),
            0);
  // The confirming button sits last; Tab from the default (Cancel) reaches it.
  ASSERT_EQ(h.xdotool({"key", "--clearmodifiers", "--delay", "100", "Tab", "space"}), 0);
  EXPECT_EQ(answer(), json({{"ok", "Remove"}}));

  // The chooser starts in the home folder, so the folder's bare name is enough.
  ask("plugin:dialog|open", {{"options", {{"directory", true}, {"multiple", false}, {"title", "Pick it"}}}});
  ASSERT_EQ(h.xdotool({"search", "--sync", "--onlyvisible", "--name", "^Pick it$", "windowfocus", "--sync"}), 0);
  ASSERT_EQ(h.xdotool({"key", "--clearmodifiers", "ctrl+l"}), 0);
  ASSERT_EQ(h.xdotool({"type", "--delay", "20", proj.filename().string()}), 0);
  ASSERT_EQ(h.xdotool({"key", "--clearmodifiers", "--delay", "300", "Return"}), 0);
  EXPECT_EQ(answer(), json({{"ok", proj.string()}}));
  // What the user picked by hand is a confirmed workspace's folder.
  EXPECT_TRUE(invoke(h, "db_workspace_upsert_from_dialog", {{"path", proj.string()}, {"name", "p"}}).contains("ok"));
}

}  // namespace
}  // namespace corvel::e2e
