#include <corvel/app/db.hpp>

#include <corvel/base/paths.hpp>

#include "sqlite_util.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <thread>

namespace corvel::app {
namespace {

struct Migration {
  std::int64_t version;
  const char* sql;
};

// Plain CREATE TABLE (no IF NOT EXISTS) in the early versions: a database whose tables
// exist without their recorded version must fail loudly rather than be half adopted.
constexpr std::array<Migration, 6> kMigrations{{
    {1,
     "CREATE TABLE workspaces (\n"
     "  id TEXT PRIMARY KEY,\n"
     "  path TEXT UNIQUE NOT NULL,\n"
     "  name TEXT NOT NULL,\n"
     "  last_opened_at INTEGER NOT NULL\n"
     ");\n"
     "CREATE TABLE sessions (\n"
     "  id TEXT PRIMARY KEY,\n"
     "  workspace_id TEXT NOT NULL,\n"
     "  cwd TEXT NOT NULL,\n"
     "  created_at INTEGER NOT NULL,\n"
     "  closed_at INTEGER\n"
     ");\n"
     "CREATE TABLE agent_runs (\n"
     "  id TEXT PRIMARY KEY,\n"
     "  session_id TEXT NOT NULL,\n"
     "  block_id TEXT NOT NULL,\n"
     "  kind TEXT NOT NULL,\n"
     "  command TEXT NOT NULL,\n"
     "  cwd TEXT NOT NULL,\n"
     "  branch TEXT,\n"
     "  started_at INTEGER NOT NULL,\n"
     "  ended_at INTEGER,\n"
     "  exit_code INTEGER,\n"
     "  transcript_path TEXT NOT NULL\n"
     ");\n"
     "CREATE TABLE attachments (\n"
     "  id TEXT PRIMARY KEY,\n"
     "  agent_run_id TEXT NOT NULL,\n"
     "  path TEXT NOT NULL,\n"
     "  kind TEXT NOT NULL\n"
     ");\n"
     "CREATE INDEX idx_agent_runs_session ON agent_runs(session_id);\n"
     "CREATE INDEX idx_agent_runs_started ON agent_runs(started_at DESC);\n"},
    {2,
     "CREATE TABLE terminal_sessions (\n"
     "  id TEXT PRIMARY KEY,\n"
     "  workspace_id TEXT,\n"
     "  title TEXT NOT NULL,\n"
     "  agent_kind TEXT,\n"
     "  root_cwd TEXT NOT NULL,\n"
     "  layout_json TEXT NOT NULL,\n"
     "  active_pane_id TEXT,\n"
     "  zoomed_pane_id TEXT,\n"
     "  tab_order INTEGER NOT NULL DEFAULT 0,\n"
     "  created_at INTEGER NOT NULL,\n"
     "  updated_at INTEGER NOT NULL,\n"
     "  closed_at INTEGER,\n"
     "  FOREIGN KEY (workspace_id) REFERENCES workspaces(id) ON DELETE SET NULL\n"
     ");\n"
     "CREATE TABLE terminal_panes (\n"
     "  pane_id TEXT PRIMARY KEY,\n"
     "  terminal_session_id TEXT NOT NULL,\n"
     "  runtime_session_id TEXT,\n"
     "  cwd TEXT NOT NULL,\n"
     "  spawn_opts_json TEXT NOT NULL,\n"
     "  title TEXT,\n"
     "  created_at INTEGER NOT NULL,\n"
     "  updated_at INTEGER NOT NULL,\n"
     "  closed_at INTEGER,\n"
     "  FOREIGN KEY (terminal_session_id) REFERENCES terminal_sessions(id) ON DELETE CASCADE\n"
     ");\n"
     "CREATE INDEX idx_terminal_sessions_workspace_open ON terminal_sessions(workspace_id, closed_at, tab_order);\n"
     "CREATE INDEX idx_terminal_panes_terminal_session ON terminal_panes(terminal_session_id);\n"
     "CREATE INDEX idx_terminal_panes_runtime_session ON terminal_panes(runtime_session_id);\n"},
    {3,
     "CREATE TABLE app_state (\n"
     "  key TEXT PRIMARY KEY,\n"
     "  value TEXT NOT NULL,\n"
     "  updated_at INTEGER NOT NULL\n"
     ");\n"},
    {4, "CREATE INDEX IF NOT EXISTS idx_sessions_workspace ON sessions(workspace_id);"},
    {5, "ALTER TABLE workspaces ADD COLUMN from_dialog INTEGER NOT NULL DEFAULT 0;"},
    {6, "DROP TABLE IF EXISTS terminal_panes;\nDROP TABLE IF EXISTS terminal_sessions;"},
}};

std::expected<void, DbError> apply_migration(sqlite3* conn, const Migration& m) {
  if (auto r = sql::exec(conn, "BEGIN DEFERRED"); !r) return r;
  auto body = [&]() -> std::expected<void, DbError> {
    if (auto r = sql::exec(conn, m.sql); !r) return r;
    auto stmt = sql::Stmt::prepare(conn, "INSERT INTO schema_version (v) VALUES (?1)");
    if (!stmt) return std::unexpected(stmt.error());
    if (auto r = stmt->bind_i64(1, m.version); !r) return r;
    if (auto r = stmt->run(); !r) return r;
    return sql::exec(conn, "COMMIT");
  };
  auto result = body();
  // A failed COMMIT can leave the transaction open; either way nothing of this version stays.
  if (!result || !sqlite3_get_autocommit(conn)) sqlite3_exec(conn, "ROLLBACK", nullptr, nullptr, nullptr);
  return result;
}

// The file is terminal history's neighbour and holds the user's workspace list: private
// to the user. SQLite gives its -wal and -shm companions the main file's mode.
void create_private_file(const std::filesystem::path& path) {
  const std::string& s = path.native();
  if (s.empty() || s.starts_with("file:") || s == ":memory:") return;
  int fd = ::open(s.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
}

}  // namespace

std::string db_error_string(const DbError& err) {
  return err.message;
}

std::int64_t current_schema_version(sqlite3* conn) {
  auto stmt = sql::Stmt::prepare(conn, "SELECT COALESCE(MAX(v), 0) FROM schema_version");
  if (!stmt) return 0;
  auto row = stmt->step();
  if (!row || !*row) return 0;
  auto v = stmt->i64(0);
  return v ? *v : 0;
}

struct Db::PendingWrite {
  WriteFn f;
  std::expected<void, std::string> result;
  std::exception_ptr thrown;
  bool done = false;
};

std::expected<void, std::string> Db::write(WriteFn f) {
  PendingWrite me{std::move(f), {}, nullptr, false};
  std::unique_lock lk(group_mu_);
  waiting_.push_back(&me);
  while (!me.done) {
    if (committing_) {
      group_cv_.wait(lk);
      continue;
    }
    // No group is running: this caller runs everything that waits, its own write included.
    committing_ = true;
    std::vector<PendingWrite*> group;
    group.swap(waiting_);
    lk.unlock();
    commit_group(group);
    lk.lock();
    for (auto* w : group) w->done = true;
    committing_ = false;
    group_cv_.notify_all();
  }
  lk.unlock();
  if (me.thrown) std::rethrow_exception(me.thrown);
  return me.result;
}

void Db::commit_group(std::vector<PendingWrite*>& group) {
  std::lock_guard lk(mu_);
  auto run = [&](PendingWrite* w) {
    try {
      w->result = w->f(conn_);
    } catch (...) {
      w->thrown = std::current_exception();
    }
  };
  // The transaction statements are run often: kept prepared like every other.
  auto step = [&](const char* text) -> std::expected<void, DbError> {
    auto st = sql::Stmt::prepare(conn_, text);
    if (!st) return std::unexpected(st.error());
    return st->run();
  };
  auto fail_all = [&](const DbError& e) {
    for (auto* w : group)
      if (w->result) w->result = std::unexpected(db_error_string(e));
  };
  if (auto r = step("BEGIN"); !r) {
    fail_all(r.error());
    return;
  }
  if (group.size() == 1) {
    // Alone in its transaction: no savepoint needed to roll it back alone.
    PendingWrite* w = group[0];
    run(w);
    if (!w->result || w->thrown) {
      (void)step("ROLLBACK");
      return;
    }
    if (auto r = step("COMMIT"); !r) {
      (void)step("ROLLBACK");
      fail_all(r.error());
    }
    return;
  }
  for (auto* w : group) {
    if (auto r = step("SAVEPOINT w"); !r) {
      w->result = std::unexpected(db_error_string(r.error()));
      continue;
    }
    run(w);
    if (!w->result || w->thrown) (void)step("ROLLBACK TO w");
    (void)step("RELEASE w");
  }
  if (auto r = step("COMMIT"); !r) {
    (void)step("ROLLBACK");
    fail_all(r.error());
  }
}

class Db::Checkpointer {
 public:
  // Once the log holds this many pages after a commit (SQLite's own default threshold).
  static constexpr int kPages = 1000;
  static constexpr int kForcePages = 2000;

  // Null when the checkpointer's own connection cannot be opened; the writers' connection
  // then keeps SQLite's automatic checkpoints.
  static std::unique_ptr<Checkpointer> start(const std::string& path) {
    sqlite3* c = nullptr;
    if (sqlite3_open_v2(path.c_str(), &c, SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr) !=
        SQLITE_OK) {
      sqlite3_close_v2(c);
      return nullptr;
    }
    // A connection that has not read the database yet has not opened its log either, and
    // its checkpoints would do nothing.
    if (sqlite3_exec(c, "SELECT count(*) FROM sqlite_schema", nullptr, nullptr, nullptr) != SQLITE_OK) {
      sqlite3_close_v2(c);
      return nullptr;
    }
    return std::unique_ptr<Checkpointer>(new Checkpointer(c));
  }

  ~Checkpointer() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
    sqlite3_close_v2(conn_);
  }

  // Installed on the writers' connection in place of the automatic checkpoints; runs after
  // every commit there.
  static int on_commit(void* self, sqlite3* writer, const char* db_name, int pages) {
    // Under a steady stream of writes the log only starts over once it is wholly copied with
    // no write under way: past this size the writer checkpoints itself, with nothing written
    // meanwhile. Only one checkpoint runs at a time and a second one gives up at once, so the
    // writer first waits for the checkpointer's to end and keeps it from starting another.
    if (pages >= kForcePages) {
      auto* cp = static_cast<Checkpointer*>(self);
      {
        std::unique_lock lk(cp->mu_);
        cp->cv_.wait_for(lk, std::chrono::milliseconds(kBusyTimeoutMs), [&] { return !cp->running_; });
        if (cp->running_) return SQLITE_OK;
        cp->writer_checkpoint_ = true;
      }
      (void)sqlite3_wal_checkpoint_v2(writer, db_name, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
      {
        std::lock_guard lk(cp->mu_);
        cp->writer_checkpoint_ = false;
      }
      cp->cv_.notify_all();
      return SQLITE_OK;
    }
    if (pages >= kPages) {
      auto* cp = static_cast<Checkpointer*>(self);
      {
        std::lock_guard lk(cp->mu_);
        cp->due_ = true;
      }
      cp->cv_.notify_all();
    }
    return SQLITE_OK;
  }

 private:
  explicit Checkpointer(sqlite3* c) : conn_(c), thread_([this] { run(); }) {}

  void run() {
    std::unique_lock lk(mu_);
    for (;;) {
      cv_.wait(lk, [&] { return stop_ || (due_ && !writer_checkpoint_); });
      if (stop_) return;
      due_ = false;
      running_ = true;
      lk.unlock();
      // Passive: copies what it can without waiting for, or blocking, readers and writers.
      (void)sqlite3_wal_checkpoint_v2(conn_, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
      lk.lock();
      running_ = false;
      cv_.notify_all();
    }
  }

  sqlite3* conn_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool due_ = false;
  bool stop_ = false;
  bool running_ = false;            // the checkpointer's own checkpoint is under way
  bool writer_checkpoint_ = false;  // the writer is checkpointing; the checkpointer holds off
  std::thread thread_;
};

Db::Db(sqlite3* conn) : conn_(conn) {}

Db::~Db() {
  if (checkpointer_) sqlite3_wal_hook(conn_, nullptr, nullptr);
  checkpointer_.reset();
  sql::drop_statement_cache(conn_);
  sqlite3_close_v2(conn_);
}

std::expected<std::unique_ptr<Db>, DbError> Db::open(const std::filesystem::path& path) {
  const std::string& native = path.native();
  if (path.has_parent_path() && !path.parent_path().empty()) {
    // Failure is left for the open below to report with the real cause.
    (void)core::create_private_dirs(path.parent_path());
  }
  if (native.find('\0') != std::string::npos) {
    return std::unexpected(DbError{-1, "path contains a NUL byte: " + std::string(native.c_str())});
  }
  create_private_file(path);

  sqlite3* conn = nullptr;
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  int rc = sqlite3_open_v2(native.c_str(), &conn, flags, nullptr);
  auto fail = [&](DbError e) -> std::expected<std::unique_ptr<Db>, DbError> {
    sql::drop_statement_cache(conn);
    sqlite3_close_v2(conn);
    return std::unexpected(std::move(e));
  };
  if (rc != SQLITE_OK) return fail(sql::last_error(conn, rc));
  sqlite3_extended_result_codes(conn, 1);
  sqlite3_busy_timeout(conn, kBusyTimeoutMs);
  sql::enable_statement_cache(conn);

  if (auto r = sql::exec(conn, "PRAGMA journal_mode = WAL;PRAGMA foreign_keys = ON;PRAGMA synchronous = NORMAL;"); !r)
    return fail(r.error());
  if (auto r = sql::exec(conn, "CREATE TABLE IF NOT EXISTS schema_version (v INTEGER PRIMARY KEY)"); !r)
    return fail(r.error());

  std::int64_t current = current_schema_version(conn);
  for (const auto& m : kMigrations) {
    if (m.version <= current) continue;
    if (auto r = apply_migration(conn, m); !r) return fail(r.error());
  }
  auto db = std::unique_ptr<Db>(new Db(conn));
  db->checkpointer_ = Checkpointer::start(native);
  if (db->checkpointer_) sqlite3_wal_hook(conn, &Checkpointer::on_commit, db->checkpointer_.get());
  return db;
}

}  // namespace corvel::app
