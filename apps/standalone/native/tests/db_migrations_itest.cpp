// Opening real SQLite files: connection settings, schema and the numbered migrations.

#include <corvel/app/db.hpp>

#include <gtest/gtest.h>

#include <thread>

#include "support/test_env.hpp"

using namespace corvel::app;
using fixture::RawDb;

namespace {

// Opens database files in chosen states with Db::open and checks the tables, the recorded versions
// and the error texts that result. RawDb prepares a file before the open and inspects it
// afterwards; preparing blocks close their connection before Db::open runs. The migrations start
// after the largest number in schema_version, and each step succeeds or is undone together with
// its version record, which the tests show with gaps, a refusing trigger and a table that is
// already there.
std::string schema_of(RawDb& db) {
  return db.scalar(
      "SELECT group_concat(type || ':' || name, ',') FROM "
      "(SELECT type, name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' ORDER BY type, name)");
}

// Lists the numbers in ascending order, so a version that was skipped shows as a gap, as in
// "1,2,4,5,6".
std::string versions(RawDb& db) {
  return db.scalar("SELECT group_concat(v, ',') FROM (SELECT v FROM schema_version ORDER BY v)");
}

// Sorted by type and then by name, as schema_of returns it. A new table or index has to be added
// at its sorted place.
const std::string kFinalSchema =
    "index:idx_agent_runs_session,index:idx_agent_runs_started,index:idx_sessions_workspace,"
    "table:agent_runs,table:app_state,table:attachments,table:schema_version,table:sessions,table:workspaces";

}  // namespace

TEST(DbOpen, FreshFileReachesVersionSixInPrivateMissingFolder) {
  fixture::TempEnv env;
  // Neither a nor b exists yet, so the open has to create both.
  auto file = env.root() / "a" / "b" / "corvel.db";
  auto db = Db::open(file);
  ASSERT_TRUE(db.has_value()) << db.error().message;
  EXPECT_EQ(fixture::file_mode(file.parent_path()), 0700u);
  EXPECT_EQ(fixture::file_mode(file), 0600u);
  (*db)->with_conn([](sqlite3* c) {
    sqlite3_stmt* st;
    sqlite3_prepare_v2(c, "PRAGMA journal_mode", -1, &st, nullptr);
    sqlite3_step(st);
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), "wal");
    sqlite3_finalize(st);
    EXPECT_EQ(current_schema_version(c), 6);
  });
  // The companions of WAL mode carry the main file's private mode.
  EXPECT_EQ(fixture::file_mode(file.string() + "-wal"), 0600u);

  // The Db is still open here, so this is a second connection beside it. Closing the Db earlier
  // would also end the check above, because SQLite removes the -wal file when the last connection
  // closes.
  RawDb raw(file);
  EXPECT_EQ(schema_of(raw), kFinalSchema);
  EXPECT_EQ(versions(raw), "1,2,3,4,5,6");
  // The order of the columns matters too: an INSERT that names no columns fills them in this
  // order.
  EXPECT_EQ(raw.scalar("SELECT group_concat(name, ',') FROM pragma_table_info('workspaces')"),
            "id,path,name,last_opened_at,from_dialog");
  EXPECT_EQ(raw.scalar("SELECT count(*) FROM pragma_foreign_key_list('workspaces')"), "0");
}

TEST(DbOpen, OlderVersionIsBroughtForwardFromItsLargestRecordedVersion) {
  fixture::TempEnv env;
  auto file = env.root() / "corvel.db";
  {
    // Versions 1, 2 and 4 recorded (version 3 never ran): only 5 and 6 may run.
    RawDb raw(file);
    raw.exec(
        "CREATE TABLE schema_version (v INTEGER PRIMARY KEY);"
        "CREATE TABLE workspaces (id TEXT PRIMARY KEY, path TEXT UNIQUE NOT NULL, name TEXT NOT NULL,"
        " last_opened_at INTEGER NOT NULL);"
        "CREATE TABLE sessions (id TEXT PRIMARY KEY, workspace_id TEXT NOT NULL, cwd TEXT NOT NULL,"
        " created_at INTEGER NOT NULL, closed_at INTEGER);"
        "CREATE TABLE terminal_sessions (id TEXT PRIMARY KEY);"
        "CREATE TABLE terminal_panes (pane_id TEXT PRIMARY KEY);"
        "INSERT INTO workspaces VALUES ('w1', '/w', 'W', 5);"
        "INSERT INTO schema_version VALUES (1), (2), (4);");
  }
  ASSERT_TRUE(Db::open(file).has_value());
  RawDb raw(file);
  // Version 3 stays missing: the start is the largest number, 4, and not the first gap.
  EXPECT_EQ(versions(raw), "1,2,4,5,6");
  // The app_state table belongs to step 3, which did not run, so it must be absent.
  EXPECT_EQ(raw.scalar("SELECT count(*) FROM sqlite_master WHERE name = 'app_state'"), "0");
  EXPECT_EQ(raw.scalar("SELECT count(*) FROM sqlite_master WHERE name LIKE 'terminal_%'"), "0");
  // The old row survives the new column and gets 0, so a workspace from before it does not count
  // as confirmed.
  EXPECT_EQ(raw.scalar("SELECT id || ':' || from_dialog FROM workspaces"), "w1:0");
}

TEST(DbOpen, CurrentOrNewerVersionOpensWithoutMigrating) {
  fixture::TempEnv env;
  auto file = env.root() / "corvel.db";
  ASSERT_TRUE(Db::open(file).has_value());
  {
    // Had any migration run again, the dropped table would come back or the open would fail.
    RawDb raw(file);
    raw.exec("DROP TABLE app_state;");
  }
  ASSERT_TRUE(Db::open(file).has_value());
  {
    RawDb raw(file);
    EXPECT_EQ(raw.scalar("SELECT count(*) FROM sqlite_master WHERE name = 'app_state'"), "0");
    // Version 9 is above the newest known version 6; such a file must open without an error.
    raw.exec("INSERT INTO schema_version VALUES (9);");
  }
  EXPECT_TRUE(Db::open(file).has_value());
}

TEST(DbOpen, FailingMigrationRollsBackAndKeepsEarlierVersions) {
  fixture::TempEnv env;
  auto file = env.root() / "corvel.db";
  {
    // Refuse the record of version 3 so that its step fails after its table was created.
    RawDb raw(file);
    // The table is made here only so that the trigger can be attached to it. Steps 1 and 2 record
    // their numbers normally, and the insert of 3 aborts.
    raw.exec(
        "CREATE TABLE schema_version (v INTEGER PRIMARY KEY);"
        "CREATE TRIGGER refuse_v3 BEFORE INSERT ON schema_version WHEN NEW.v = 3 "
        "BEGIN SELECT RAISE(ABORT, 'version 3 refused'); END;");
  }
  auto db = Db::open(file);
  ASSERT_FALSE(db.has_value());
  EXPECT_EQ(db_error_string(db.error()), "version 3 refused");
  RawDb raw(file);
  EXPECT_EQ(versions(raw), "1,2");
  // The table made by step 3 is gone along with its refused record, so both belong to one
  // transaction.
  EXPECT_EQ(raw.scalar("SELECT count(*) FROM sqlite_master WHERE name = 'app_state'"), "0");
  // Step 2 and those before it were committed on their own, so their tables stay and a later open
  // can go on from version 2.
  EXPECT_EQ(raw.scalar("SELECT count(*) FROM sqlite_master WHERE name = 'terminal_sessions'"), "1");
}

TEST(DbOpen, TablesWithoutRecordedVersionFailAtVersionOne) {
  fixture::TempEnv env;
  auto file = env.root() / "corvel.db";
  {
    RawDb raw(file);
    // With no version recorded the open begins at step 1, which then collides with this table
    // instead of adopting it.
    raw.exec("CREATE TABLE workspaces (id TEXT PRIMARY KEY);");
  }
  auto db = Db::open(file);
  ASSERT_FALSE(db.has_value());
  EXPECT_EQ(db_error_string(db.error()), "table workspaces already exists");
  RawDb raw(file);
  EXPECT_EQ(raw.scalar("SELECT count(*) FROM schema_version"), "0");
  // The other tables of step 1 must not be left behind; a partly made schema would block the next
  // attempt.
  EXPECT_EQ(raw.scalar("SELECT count(*) FROM sqlite_master WHERE name IN ('sessions', 'agent_runs')"), "0");
}

TEST(DbOpen, UnopenableFilesFail) {
  fixture::TempEnv env;
  auto garbage = env.root() / "garbage.db";
  fixture::write_file(garbage, std::string(4096, 'x'));
  auto a = Db::open(garbage);
  ASSERT_FALSE(a.has_value());
  EXPECT_EQ(db_error_string(a.error()), "file is not a database");

  // A parent that is a file: the folder cannot be made and the open reports why.
  fixture::write_file(env.root() / "plain", "x");
  auto b = Db::open(env.root() / "plain" / "corvel.db");
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(db_error_string(b.error()), "unable to open database file");

  // The length 8 keeps the zero byte and what follows it. As a C string the name would end after
  // "bad", so the open has to refuse it rather than use another file.
  auto c = Db::open(std::string("bad\0name", 8));
  ASSERT_FALSE(c.has_value());
}

TEST(DbLock, StaysUsableAfterAnOperationThrows) {
  fixture::TempEnv env;
  auto db = Db::open(env.root() / "corvel.db");
  ASSERT_TRUE(db.has_value());
  // The exception has to pass through with_conn to the caller and release the lock on its way. The
  // lambda states its int return type because it never returns a value.
  EXPECT_THROW((*db)->with_conn([](sqlite3*) -> int { throw std::runtime_error("boom"); }), std::runtime_error);
  // Another thread is used because a lock still held by this one would block it, and the test
  // would then hang at the join.
  std::thread other([&] { EXPECT_EQ((*db)->with_conn([](sqlite3* c) { return current_schema_version(c); }), 6); });
  other.join();
}
