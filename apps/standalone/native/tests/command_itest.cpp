// build/bin/corvel-command: application commands through the real dispatcher and a real
// database, JSON lines in and out.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/command_driver.hpp"
#include "support/test_env.hpp"

using namespace corvel::app;
using nlohmann::json;

TEST(CorvelCommand, AnswersEachLineThroughTheDispatcher) {
  fixture::TempEnv env;
  fixture::CommandDriver drv(CORVEL_COMMAND_BIN, env.root() / "appdata", {}, {"--picked", env.root().string()});
  json ws = drv.ok("db_workspace_upsert_from_dialog", {{"path", env.root().string()}, {"name", "w"}});
  EXPECT_EQ(ws["path"], env.root().string());
  EXPECT_EQ(ws["name"], "w");
  json list = drv.ok("db_workspaces_list");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["id"], ws["id"]);
  EXPECT_TRUE(drv.ok("db_app_state_get", {{"key", "k"}}).is_null());
  drv.ok("scrollback_save", {{"paneId", "p1"}, {"payload", "hello"}});
  EXPECT_EQ(drv.ok("scrollback_load", {{"paneId", "p1"}}), "hello");
  // The database and the scrollback live in the --data folder.
  EXPECT_TRUE(std::filesystem::exists(env.root() / "appdata" / "corvel.db"));
  EXPECT_TRUE(std::filesystem::exists(env.root() / "appdata" / "scrollback" / "p1.bin"));

  EXPECT_EQ(drv.err("no_such_command"), "command no_such_command not found");
  EXPECT_EQ(drv.err("scrollback_load", json::object()),
            "invalid args `paneId` for command `scrollback_load`: command scrollback_load missing required key paneId");
  // The id comes back as it was given; a line that is not an object is answered too.
  json raw = drv.raw_line(R"({"id":{"n":[1,2]},"cmd":"db_app_state_get","args":{"key":"k"}})");
  EXPECT_EQ(raw, json::parse(R"({"id":{"n":[1,2]},"ok":null})"));
  EXPECT_EQ(drv.raw_line("not json"), json::parse(R"({"id":null,"err":"the line is not a JSON object"})"));
}

TEST(CorvelCommand, WithoutADatabaseTheDbCommandsAnswerWhy) {
  fixture::TempEnv env;
  // A regular file where the data folder should be: the database cannot open.
  fixture::write_file(env.root() / "notadir", "x");
  fixture::CommandDriver drv(CORVEL_COMMAND_BIN, env.root() / "notadir");
  std::string err = drv.err("db_workspaces_list");
  EXPECT_TRUE(err.starts_with("open db " + (env.root() / "notadir" / "corvel.db").string() + ": ")) << err;
}
