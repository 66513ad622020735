// Workspace, application-state, agent-run and attachment records on a real database file.

#include <corvel/app/agent_runs.hpp>
#include <corvel/app/db_init.hpp>
#include <corvel/app/dispatcher.hpp>
#include <corvel/app/workspaces.hpp>
#include <corvel/base/util.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <stdexcept>
#include <thread>

#include "support/test_env.hpp"

using namespace corvel::app;
using fixture::RawDb;
namespace fs = std::filesystem;

namespace {

// Gives each test a database file of its own. env is declared before db because the path comes
// from it, and members are destroyed in reverse, so the database closes before its environment
// goes. A failed open makes value() throw, which fails the test.
struct Store : ::testing::Test {
  fixture::TempEnv env;
  std::unique_ptr<Db> db = Db::open(env.db_file()).value();
};

// Only the id, session and start time vary. The optional fields stay empty, so a stored row can be
// compared whole with a freshly built one.
AgentRunRow run(std::string id, std::string session, std::int64_t started) {
  return AgentRunRow{std::move(id),
                     std::move(session),
                     "b",
                     "Codex",
                     "codex",
                     "/w",
                     std::nullopt,
                     started,
                     std::nullopt,
                     std::nullopt,
                     "/w/.corvel/transcripts/x.log"};
}

}  // namespace

using AppStateRecords = Store;
using WorkspaceRecords = Store;
using AgentRecords = Store;

// A write lands when its time is equal to or later than the stored one: 5 loses against 10, a
// second 10 replaces, and 11 replaces again. An empty value is stored as such and differs from a
// missing key, which reads as nullopt.
TEST_F(AppStateRecords, OlderWritesLoseAndEqualTimesReplace) {
  EXPECT_EQ(app_state_get(*db, "k").value(), std::nullopt);
  ASSERT_TRUE(app_state_set(*db, "k", "a", 10));
  ASSERT_TRUE(app_state_set(*db, "k", "b", 5));  // older: a success that changes nothing
  EXPECT_EQ(app_state_get(*db, "k").value(), "a");
  ASSERT_TRUE(app_state_set(*db, "k", "c", 10));
  EXPECT_EQ(app_state_get(*db, "k").value(), "c");
  ASSERT_TRUE(app_state_set(*db, "k", "", 11));
  EXPECT_EQ(app_state_get(*db, "k").value(), "");
  RawDb raw(env.db_file());
  EXPECT_EQ(raw.scalar("SELECT updated_at FROM app_state WHERE key = 'k'"), "11");
}

// Concurrent writers share commits: every acknowledged write is there; a failing write and
// one that throws affect only their own callers.
TEST_F(AppStateRecords, GroupCommitKeepsEveryWriteAndIsolatesFailures) {
  // The sums to expect are 16 * 100 = 1600 rows, and failures at i = 0, 25, 50 and 75, so 4 of
  // each kind per thread and 64 in all.
  constexpr int kThreads = 16, kEach = 100;
  std::atomic<int> failed_ok{0}, thrown_ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Each thread writes keys of its own, so the rule about older times never discards a write
        // and the final count is exact. A failed ASSERT here leaves only this thread's lambda.
        ASSERT_TRUE(app_state_set(*db, "k" + std::to_string(t) + "." + std::to_string(i), "v", i));
        if (i % 25 == 0) {
          // The insert itself succeeds before the callback returns an error, so the row must be
          // undone although SQLite had accepted it.
          auto r = db->write([](sqlite3* conn) -> std::expected<void, std::string> {
            (void)sqlite3_exec(conn, "INSERT INTO app_state (key, value, updated_at) VALUES ('gone', 'x', 1)", nullptr,
                               nullptr, nullptr);
            return std::unexpected(std::string("refused"));
          });
          if (!r && r.error() == "refused") ++failed_ok;
          // The exception has to reach the thread that called write, with its type and text
          // intact, even if the callback shared a commit with other callers.
          try {
            (void)db->write([](sqlite3*) -> std::expected<void, std::string> { throw std::runtime_error("boom"); });
          } catch (const std::runtime_error& e) {
            if (std::string(e.what()) == "boom") ++thrown_ok;
          }
        }
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(failed_ok, kThreads * 4);
  EXPECT_EQ(thrown_ok, kThreads * 4);
  RawDb raw(env.db_file());
  EXPECT_EQ(raw.scalar("SELECT COUNT(*) FROM app_state"), std::to_string(kThreads * kEach));
  EXPECT_EQ(raw.scalar("SELECT COUNT(*) FROM app_state WHERE key = 'gone'"), "0");  // rolled back with its write
}

// Checkpoints run beside the writers and keep the write-ahead log from growing with every
// commit (each of these commits adds a page to it).
TEST_F(AppStateRecords, WriteAheadLogStaysBounded) {
  constexpr int kWrites = 6000;
  // The times only rise, so each of the 6000 writes takes effect although they share 50 keys.
  for (int i = 0; i < kWrites; ++i) ASSERT_TRUE(app_state_set(*db, "k" + std::to_string(i % 50), "v", i));
  const fs::path wal = env.db_file().string() + "-wal";
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // A checkpoint finishes in its own time, so the file size is polled for up to 10 seconds instead
  // of being read once.
  while (fs::file_size(env.db_file()) <= 8192 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_GT(fs::file_size(env.db_file()), 8192u) << "no page reached the database file";
  // At one 4096-byte page per commit, 6000 commits would need over 24 MB of log; the limit is half
  // of that, 12288000 bytes.
  EXPECT_LT(fs::file_size(wal), kWrites / 2 * 4096u) << "the log holds most commits";
}

TEST_F(WorkspaceRecords, UpsertKeepsIdAndConfirmationMark) {
  auto before = corvel::core::now_ms();
  auto a = workspace_upsert(*db, "/w", "W").value();
  EXPECT_EQ(a.id.size(), 36u);
  // In the 36-character text form of a UUID, index 14 holds the version digit, here 4 for a random
  // one.
  EXPECT_EQ(a.id[14], '4');
  EXPECT_GE(a.last_opened_at, before);
  EXPECT_EQ(a.path, "/w");
  auto b = workspace_upsert(*db, "/w", "W2").value();
  EXPECT_EQ(b.id, a.id);
  EXPECT_EQ(b.name, "W2");
  RawDb raw(env.db_file());
  // Two plain upserts of one path leave a single row with the dialog mark still 0.
  EXPECT_EQ(raw.scalar("SELECT count(*) || ':' || max(from_dialog) FROM workspaces"), "1:0");

  auto c = workspace_upsert_from_dialog(*db, "/w", "W3").value();
  EXPECT_EQ(c.id, a.id);
  EXPECT_EQ(raw.scalar("SELECT from_dialog FROM workspaces"), "1");
  // A plain upsert updates the name but does not clear a mark set earlier by the dialog.
  workspace_upsert(*db, "/w", "W4").value();
  EXPECT_EQ(raw.scalar("SELECT from_dialog || name FROM workspaces"), "1W4");
  // The mark must also be set when the dialog call inserts a new row, not just when it updates
  // one.
  auto d = workspace_upsert_from_dialog(*db, "/d", "D").value();
  EXPECT_EQ(raw.scalar("SELECT from_dialog FROM workspaces WHERE id = '" + d.id + "'"), "1");
  // Paths are taken as given: another spelling is another workspace.
  EXPECT_NE(workspace_upsert(*db, "/w/", "W").value().id, a.id);
}

TEST_F(WorkspaceRecords, RenameTrimsUnicodeWhiteSpaceOnly) {
  auto w = workspace_upsert(*db, "/w", "W").value();
  struct Case {
    std::string in, stored;
  };
  // Trimming works on the ends alone, so the two spaces inside "a  b" stay. The last case mixes a
  // line separator with a tab, so a run may hold different kinds of white space.
  for (const auto& c : std::vector<Case>{
           {"  a  b \n", "a  b"},
           {"\u3000N\u00A0", "N"},
           {"\u200BN\u200B", "\u200BN\u200B"},  // zero-width space is not White_Space
           {"\u2028\tX\u205F", "X"},
       }) {
    auto r = workspace_rename(*db, w.id, c.in);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->name, c.stored);
    // Renaming does not count as opening, so the workspace keeps its place in the list.
    EXPECT_EQ(r->last_opened_at, w.last_opened_at);
  }
  EXPECT_EQ(workspace_rename(*db, w.id, "X").value().name, "X");  // the stored name again
  // The id is unknown as well, yet the error is about the name: the name is checked before the row
  // is looked up.
  EXPECT_EQ(workspace_rename(*db, "nope", " \u3000 ").error(), "Workspace name cannot be empty.");
  EXPECT_EQ(workspace_rename(*db, "nope", "Y").error(), "Workspace not found.");
}

TEST_F(WorkspaceRecords, ListTouchDelete) {
  EXPECT_TRUE(workspaces_list(*db).value().empty());
  RawDb raw(env.db_file());
  // The insert names no columns and so relies on the table's order: id, path, name,
  // last_opened_at, from_dialog. A column added or moved there breaks this line.
  raw.exec(
      "INSERT INTO workspaces VALUES ('a', '/a', 'A', 100, 0), ('b', '/b', 'B', 300, 0), ('c', '/c', 'A', 200, 0)");
  auto list = workspaces_list(*db).value();
  ASSERT_EQ(list.size(), 3u);
  // Newest first: 300, 200, 100. The equal names of "a" and "c" play no part.
  EXPECT_EQ(list[0], (WorkspaceRow{"b", "/b", "B", 300}));
  EXPECT_EQ(list[2].id, "a");
  // Touching sets the current time, far above 300, so "a" moves from last to first.
  ASSERT_TRUE(workspace_touch(*db, "a"));
  EXPECT_EQ(workspaces_list(*db).value().front().id, "a");
  // Touching or deleting an unknown id succeeds and changes nothing.
  EXPECT_TRUE(workspace_touch(*db, "missing"));
  ASSERT_TRUE(workspace_delete(*db, "b"));
  EXPECT_TRUE(workspace_delete(*db, "b"));
  EXPECT_EQ(workspaces_list(*db).value().size(), 2u);

  // A row the reader cannot take fails the whole list.
  raw.exec("INSERT INTO workspaces VALUES ('z', '/z', 'Z', 'later', 0)");
  // SQLite keeps text in an integer column when it cannot convert it, so the bad row is stored
  // without complaint and is noticed only when read.
  EXPECT_EQ(workspaces_list(*db).error(), "invalid column type Text at index 3 (last_opened_at), expected Integer");
}

TEST(WorkspaceConcurrency, TwentyUpsertsOfOneNewPathGiveOneRow) {
  fixture::TempEnv env;
  AppState state;
  ASSERT_TRUE(db::init(state).has_value());
  // Replies may arrive on other threads, so the list is guarded by the mutex and each reply wakes
  // the waiting test.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<InvokeReply> replies;
  for (int i = 0; i < 20; ++i) {
    // The raw literal leaves the name's quote open; the number and the closing quote and brace
    // follow, giving names S0 to S19. The return value says only that the command was taken, while
    // its result comes through the callback.
    bool handled = app_invoke_handler(
        "db_workspace_upsert", InvokeArgs::from_json_text(R"({"path":"/same","name":"S)" + std::to_string(i) + "\"}"),
        state, [&](InvokeReply r) {
          std::lock_guard lk(mu);
          replies.push_back(std::move(r));
          cv.notify_all();
        });
    ASSERT_TRUE(handled);
  }
  std::unique_lock lk(mu);
  // The condition is checked before sleeping, so replies that arrived earlier are not missed.
  cv.wait(lk, [&] { return replies.size() == 20; });
  std::set<std::string> ids;
  for (const auto& r : replies) {
    ASSERT_TRUE(r.ok) << r.json;
    ids.insert(nlohmann::json::parse(r.json).at("id").get<std::string>());
  }
  // A call that finds the row already there must return the stored id and not a fresh one of its
  // own.
  EXPECT_EQ(ids.size(), 1u);
  RawDb raw(env.db_file());
  EXPECT_EQ(raw.scalar("SELECT count(*) FROM workspaces"), "1");
}

TEST_F(AgentRecords, InsertFinishListAndAttachments) {
  RawDb raw(env.db_file());
  raw.exec("INSERT INTO sessions VALUES ('s1', 'w1', '/w', 1, NULL)");
  ASSERT_TRUE(agent_run_insert(*db, run("r10", "s1", 10)));
  ASSERT_TRUE(agent_run_insert(*db, run("r30", "s1", 30)));
  ASSERT_TRUE(agent_run_insert(*db, run("r20", "s1", 20)));
  // No session row has this id. The insert is still accepted, but the run belongs to no workspace
  // and must not show in the lists below.
  ASSERT_TRUE(agent_run_insert(*db, run("orphan", "s-none", 40)));
  // A taken id is refused with SQLite's own message, and the stored run keeps its start time of
  // 10, as the comparison further down shows.
  EXPECT_EQ(agent_run_insert(*db, run("r10", "s1", 99)).error(), "UNIQUE constraint failed: agent_runs.id");

  // Joining the ids into one string checks their order and their number together.
  auto ids = [&](std::string_view ws, std::int64_t limit) {
    std::string out;
    auto runs = agent_runs_for_workspace(*db, ws, limit);
    for (const auto& r : runs.value()) out += r.id + " ";
    return out;
  };
  EXPECT_EQ(ids("w1", 2), "r30 r20 ");
  EXPECT_EQ(ids("w1", 0), "");
  // A negative limit means no limit, while 0 gives nothing.
  EXPECT_EQ(ids("w1", -1), "r30 r20 r10 ");
  EXPECT_EQ(ids("w2", -1), "");

  auto stored = agent_runs_for_workspace(*db, "w1", -1).value().back();
  EXPECT_EQ(stored, run("r10", "s1", 10));  // absent optionals come back absent

  ASSERT_TRUE(agent_run_finish(*db, "r10", 50, 3));
  // A second finish overwrites the first completely: the time becomes 60 and the exit code 3 is
  // cleared. An unknown id is accepted without effect.
  ASSERT_TRUE(agent_run_finish(*db, "r10", 60, std::nullopt));
  EXPECT_TRUE(agent_run_finish(*db, "unknown", 1, 1));
  // Joining text with NULL gives NULL in SQL, so ifnull is needed to make the empty exit code
  // visible.
  EXPECT_EQ(raw.scalar("SELECT ended_at || ':' || ifnull(exit_code, 'null') FROM agent_runs WHERE id = 'r10'"),
            "60:null");

  // The value is 2^32, which SQLite stores but 32 bits cannot hold. Cut to 32 bits it would read
  // as 0, a successful exit, so the reader must refuse it, and the whole list fails with it.
  raw.exec("UPDATE agent_runs SET exit_code = 4294967296 WHERE id = 'r20'");
  EXPECT_EQ(agent_runs_for_workspace(*db, "w1", -1).error(),
            "integer 4294967296 out of range for i32 at index 9 (exit_code)");

  // The run need not exist, and attaching the same path twice gives two rows, each with its own
  // id.
  ASSERT_TRUE(attachment_insert(*db, "no-such-run", "/w/a.png", "image"));
  ASSERT_TRUE(attachment_insert(*db, "no-such-run", "/w/a.png", "image"));
  EXPECT_EQ(raw.scalar("SELECT count(DISTINCT id) || ':' || count(*) FROM attachments"), "2:2");
  EXPECT_EQ(raw.scalar("SELECT length(id) FROM attachments LIMIT 1"), "36");
}
