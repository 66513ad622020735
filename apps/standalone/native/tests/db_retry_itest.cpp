// A database that cannot be opened at start-up is opened by the next command that needs it:
// through build/bin/corvel-command, with the lock held by this test's own process.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <optional>

#include "support/command_driver.hpp"
#include "support/test_env.hpp"

using namespace corvel::app;
using nlohmann::json;
namespace stdfs = std::filesystem;

TEST(DbRetry, ALockHeldAtStartIsWaitedOutByTheNextCommand) {
  fixture::TempEnv env;
  stdfs::path data = stdfs::canonical(env.root()) / "appdata";
  stdfs::path file = data / "corvel.db";
  {
    fixture::CommandDriver first(CORVEL_COMMAND_BIN, data);
    first.ok("db_workspace_upsert", {{"path", "/somewhere"}, {"name", "kept"}});
  }
  // Held exclusively, readers included, for longer than the busy timeout.
  std::optional<fixture::RawDb> holder(std::in_place, file);
  holder->exec("PRAGMA locking_mode=EXCLUSIVE");
  holder->exec("BEGIN EXCLUSIVE");
  holder->exec("INSERT INTO app_state (key, value, updated_at) VALUES ('held', 'x', 1)");

  fixture::CommandDriver drv(CORVEL_COMMAND_BIN, data);
  // Start-up failed; the command tries again and says why it failed, not that there is no store.
  EXPECT_EQ(drv.err("db_workspaces_list"), "open db " + file.string() + ": database is locked");
  holder->exec("ROLLBACK");
  holder.reset();
  json list = drv.ok("db_workspaces_list");
  ASSERT_EQ(list.size(), 1u) << list.dump();
  EXPECT_EQ(list[0]["name"], "kept");
  // And from then on it stays open.
  EXPECT_TRUE(drv.ok("db_app_state_get", {{"key", "held"}}).is_null());
}

TEST(DbRetry, AFileInTheWayFailsEachCommandWithItsTextUntilItIsGone) {
  fixture::TempEnv env;
  stdfs::path data = stdfs::canonical(env.root()) / "appdata";
  stdfs::create_directories(data / "corvel.db" / "in-the-way");
  fixture::CommandDriver drv(CORVEL_COMMAND_BIN, data, {}, {"--picked", data.string()});
  std::string first = drv.err("db_workspaces_list");
  EXPECT_TRUE(first.starts_with("open db " + (data / "corvel.db").string() + ": ")) << first;
  EXPECT_EQ(drv.err("fs_list_dir", {{"workspaceId", "w"}, {"relativePath", ""}}), first);
  stdfs::remove_all(data / "corvel.db");
  EXPECT_EQ(drv.ok("db_workspaces_list"), json::array());
  EXPECT_EQ(drv.err("fs_list_dir", {{"workspaceId", "w"}, {"relativePath", ""}}), "Workspace was not found.");
}
