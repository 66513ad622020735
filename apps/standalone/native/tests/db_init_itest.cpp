// Start-up of the database: the data folder, db::init, the legacy import and what the
// commands answer when the database could not be opened.

#include <corvel/app/db_init.hpp>
#include <corvel/app/dispatcher.hpp>
#include <corvel/base/paths.hpp>

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "support/test_env.hpp"

using namespace corvel::app;
using fixture::RawDb;

namespace {

// Starts the database in a temporary home and checks where the file lands, how failures are
// reported and which rows come over from the legacy file. The tests write the old and the current
// database directly through RawDb, run db::init on an AppState, and read the result back with
// rows(). The order matters: a legacy file has to exist before the db::init that is to import it,
// and current rows can only be inserted after an earlier db::init has made the tables. The last
// test uses a second process to hold a lock during start-up.
std::filesystem::path legacy_file(const fixture::TempEnv& env) {
  return env.data_home() / kLegacyIdentifier / "corvel.db";
}

// The table lacks the from_dialog column and allows a null name or a time stored as text, so tests
// can insert rows that the import cannot use.
void make_legacy(const fixture::TempEnv& env, const std::string& rows_sql) {
  RawDb raw(legacy_file(env));
  raw.exec("CREATE TABLE workspaces (id TEXT PRIMARY KEY, path TEXT UNIQUE, name TEXT, last_opened_at INTEGER);" +
           rows_sql);
}

// Gives the workspaces as one line ordered by path, for example "f,/new,Fresh,7,0", with
// from_dialog as the last value. An empty table gives an empty string.
std::string rows(const fixture::TempEnv& env) {
  RawDb raw(env.db_file());
  return raw.scalar(
      "SELECT group_concat(r, ' | ') FROM (SELECT id || ',' || path || ',' || name || ',' || last_opened_at || ','"
      " || from_dialog AS r FROM workspaces ORDER BY path)");
}

}  // namespace

TEST(AppDataDir, XdgDataHomeThenHome) {
  fixture::TempEnv env;
  EXPECT_EQ(corvel::core::app_data_dir("com.tarvo.osmira").value(), env.data_home() / "com.tarvo.osmira");
  ::setenv("XDG_DATA_HOME", "relative/dir", 1);  // not absolute: ignored
  EXPECT_EQ(corvel::core::app_data_dir("com.tarvo.osmira").value(), env.home() / ".local/share/com.tarvo.osmira");
  ::unsetenv("XDG_DATA_HOME");
  EXPECT_EQ(corvel::core::app_data_dir("x").value(), env.home() / ".local/share/x");
  // An identifier has to be a single folder name. These would name the data folder itself, its
  // parent or a nested folder.
  for (const char* bad : {"", ".", "..", "a/b"}) EXPECT_FALSE(corvel::core::app_data_dir(bad).has_value()) << bad;
}

TEST(DbInit, OpensInPrivateDataFolderAndRegistersOnce) {
  fixture::TempEnv env;
  AppState state;
  ASSERT_TRUE(db::init(state).has_value());
  ASSERT_NE(state.db.get(), nullptr);
  EXPECT_EQ(fixture::file_mode(env.app_dir()), 0700u);
  EXPECT_EQ(fixture::file_mode(env.db_file()), 0600u);
  auto first = state.db.get();
  // A second init succeeds and keeps the open database; pointers handed out earlier stay valid.
  ASSERT_TRUE(db::init(state).has_value());
  EXPECT_EQ(state.db.get(), first);
  EXPECT_EQ(rows(env), "");
}

TEST(DbInit, CorruptFileFailsWithOneLineAndCommandsReplyItsText) {
  fixture::TempEnv env;
  std::filesystem::create_directories(env.app_dir());
  fixture::write_file(env.db_file(), std::string(8192, 'z'));
  AppState state;
  ::testing::internal::CaptureStderr();
  // A failure here is not passed to the caller: it becomes one line on stderr, and state.db stays
  // empty.
  app_setup_db(state);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "[corvel] db init failed: open db " + env.db_file().string() + ": file is not a database\n");
  EXPECT_EQ(state.db.get(), nullptr);
  for (std::string_view name :
       {"db_workspaces_list", "db_workspace_upsert", "db_workspace_upsert_from_dialog", "db_workspace_touch",
        "db_workspace_rename", "db_workspace_delete", "db_agent_run_insert", "db_agent_run_finish",
        "db_agent_runs_for_workspace", "db_attachment_insert", "db_app_state_get", "db_app_state_set"}) {
    // One argument object serves all the commands although it lacks keys some of them need, such
    // as "run". They still reply with the open error, so the database is looked at before the
    // arguments.
    auto r = fixture::call(state, name, R"({"key":"k","value":"v","updatedAt":1,"path":"/p","name":"n","id":"i"})");
    // Each command tries again and replies what stands in the way.
    EXPECT_EQ(r, error_reply("open db " + env.db_file().string() + ": file is not a database")) << name;
  }
  // The rest of the application works without the database.
  EXPECT_TRUE(fixture::call(state, "scrollback_load", R"({"paneId":"p1"})").ok);
}

TEST(DbInit, UnresolvableDataFolderIsReported) {
  fixture::TempEnv env;
  // The slash makes the identifier unusable as a folder name, so init fails before there is a path
  // to open.
  AppState state{AppHandle("a/b")};
  auto r = db::init(state);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "app_data_dir: invalid application identifier \"a/b\"");
}

TEST(LegacyImport, MergesByPathKeepingNamesAndLaterTimes) {
  fixture::TempEnv env;
  {
    // This first start creates the current tables while no legacy file exists, so nothing is
    // imported yet. The block closes its database before the real starts below.
    AppState first;
    ASSERT_TRUE(db::init(first).has_value());
    RawDb cur(env.db_file());
    cur.exec(
        "INSERT INTO workspaces VALUES ('b', '/x', 'New', 200, 1);"
        "INSERT INTO workspaces VALUES ('c', '/y', 'Renamed here', 50, 0);"
        "INSERT INTO workspaces VALUES ('d', '/z', 'Zed', 10, 0);");
  }
  make_legacy(env,
              "INSERT INTO workspaces VALUES ('a', '/x', 'Old', 100);"
              "INSERT INTO workspaces VALUES ('e', '/y', 'Legacy name', 100);"
              "INSERT INTO workspaces VALUES ('f', '/new', 'Fresh', 7);"
              "INSERT INTO workspaces VALUES ('d', '/other', 'Same id as /z', 8);"  // id taken: skipped
              "INSERT INTO workspaces VALUES ('g', '/nullname', NULL, 9);"          // unreadable: skipped
              "INSERT INTO workspaces VALUES ('h', '/texttime', 'T', 'soon');"      // unreadable: skipped
              "INSERT INTO workspaces VALUES ('i', '/last', 'Last', 11);");
  // The path decides which rows match. For /x the current time 200 beats the legacy 100; for /y
  // the name and id stay, but the time rises from 50 to 100. Imported rows get from_dialog 0, so
  // they do not count as confirmed, while /x keeps its 1.
  const std::string expected =
      "i,/last,Last,11,0 | f,/new,Fresh,7,0 | b,/x,New,200,1 | c,/y,Renamed here,100,0 | d,/z,Zed,10,0";
  for (int start = 0; start < 2; ++start) {  // a second start changes nothing
    AppState state;
    ASSERT_TRUE(db::init(state).has_value());
    EXPECT_EQ(rows(env), expected) << "start " << start;
  }
}

TEST(LegacyImport, CandidatesAndUnreadableFilesAreSkipped) {
  fixture::TempEnv env;
  auto app = env.app_dir();
  std::filesystem::create_directories(app);
  fixture::write_file(app / "corvel.db", "");
  fixture::write_file(env.root() / "other.db", "");
  std::filesystem::create_symlink(env.root() / "missing", env.root() / "dangling");
  // Only other.db is left: the first path lies in the application's own folder, the second does
  // not exist, and the link leads nowhere. The empty other.db passes because the contents are not
  // examined at this step.
  auto picked = legacy_db_candidates(
      {app / "corvel.db", env.root() / "nope.db", env.root() / "dangling", env.root() / "other.db"}, app);
  EXPECT_EQ(picked, std::vector<std::filesystem::path>{env.root() / "other.db"});

  // Not a database, or a database without the table: no rows, no message.
  AppState state;
  ASSERT_TRUE(db::init(state).has_value());
  fixture::write_file(env.root() / "junk.db", std::string(4096, 'j'));
  EXPECT_EQ(import_legacy_workspaces(*state.db.get(), env.root() / "junk.db"), 0u);
  { RawDb(env.root() / "empty.db").exec("CREATE TABLE t (x);"); }
  EXPECT_EQ(import_legacy_workspaces(*state.db.get(), env.root() / "empty.db"), 0u);
}

TEST(LegacyImport, OwnIdentifierNeverImportsItself) {
  fixture::TempEnv env;
  // With this identifier the application's data folder and the legacy folder are the same, so the
  // file init has just made is also the legacy path.
  AppState state{AppHandle(kLegacyIdentifier)};
  ASSERT_TRUE(db::init(state).has_value());
  auto own = env.data_home() / kLegacyIdentifier;
  ASSERT_TRUE(std::filesystem::exists(own / "corvel.db"));
  EXPECT_TRUE(legacy_db_candidates({own / "corvel.db"}, own).empty());
}

TEST(LegacyImport, LockedLegacyFileDelaysStartUpAtMostTheBusyTimeout) {
  fixture::TempEnv env;
  make_legacy(env, "INSERT INTO workspaces VALUES ('a', '/locked', 'L', 1);");
  // The child reports through ready that it holds the lock; the parent uses hold to tell it to
  // stop.
  int ready[2], hold[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(hold), 0);
  // The fork comes before the AppState is built, so the child inherits neither its threads nor its
  // database connection.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Another process holds the legacy file under an exclusive lock until told to stop.
    ::close(ready[0]);
    ::close(hold[1]);
    sqlite3* c = nullptr;
    sqlite3_open(legacy_file(env).c_str(), &c);
    // An exclusive transaction takes its lock at once, so the lock is held before the byte below
    // is sent.
    int rc = sqlite3_exec(c, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr);
    char ok = rc == SQLITE_OK ? 'y' : 'n';
    (void)!::write(ready[1], &ok, 1);
    // This read also returns when the parent closes its end, so no byte has to be sent. That works
    // only because the child closed its own copy of hold[1]. Leaving by _exit then skips the
    // destructors, so the child does not tear down the parent's TempEnv.
    char b;
    (void)!::read(hold[0], &b, 1);
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(hold[0]);
  char ok = 0;
  // Waiting for the byte makes sure that the lock is in place before the clock starts.
  ASSERT_EQ(::read(ready[0], &ok, 1), 1);
  ASSERT_EQ(ok, 'y');

  AppState state;
  auto t0 = std::chrono::steady_clock::now();
  auto r = db::init(state);
  auto waited = std::chrono::steady_clock::now() - t0;
  ::close(hold[1]);
  int status = 0;
  ::waitpid(child, &status, 0);
  ::close(ready[0]);

  // A legacy file that stays locked is not an error of start-up: init succeeds and simply imports
  // nothing.
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(rows(env), "");
  // The lower bound shows that init really waited for the locked file, and the upper one that it
  // gave up. The margins of 500 ms and 3 s allow for timer and machine differences.
  EXPECT_GE(waited, std::chrono::milliseconds(kBusyTimeoutMs - 500));
  EXPECT_LT(waited, std::chrono::milliseconds(kBusyTimeoutMs + 3000));
}
