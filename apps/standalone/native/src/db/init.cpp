/*
 * Opens the application's store on demand, shares one handle among callers, and copies workspaces
 * over from an older database. At startup app_setup_db calls db::init, which installs an opener in
 * the DbSlot and then asks for the store through need(). The opener opens the file in the app data
 * folder and merges the legacy rows before the handle is shared. A failed open is written to
 * stderr and not kept, so a later need() runs the opener again.
 */
#include <corvel/app/db_init.hpp>

#include <corvel/base/paths.hpp>

#include "sqlite_util.hpp"

#include <sys/stat.h>

#include <cstdio>
#include <iostream>

namespace corvel::app {
namespace {

// Compares purely by path elements, without touching the disk: "/a//b" equals "/a/b", but "/a/b/"
// differs from "/a/b" because a trailing slash adds an empty last element.
bool same_components(const std::filesystem::path& a, const std::filesystem::path& b) {
  auto ia = a.begin(), ib = b.begin();
  for (; ia != a.end() && ib != b.end(); ++ia, ++ib) {
    if (*ia != *ib) return false;
  }
  return ia == a.end() && ib == b.end();
}

// Closes the handle on every return path. SQLite may hand back a handle even when the open fails,
// and closing null does nothing.
struct Conn {
  sqlite3* c = nullptr;
  ~Conn() { sqlite3_close_v2(c); }
};

}  // namespace

std::vector<std::filesystem::path> legacy_db_candidates(const std::vector<std::filesystem::path>& candidates,
                                                        const std::filesystem::path& app_data_dir) {
  std::vector<std::filesystem::path> out;
  for (const auto& c : candidates) {
    struct stat st;
    // An embedded NUL would cut c_str() short, so stat would test a different, shorter path than
    // the one returned.
    if (c.native().find('\0') != std::string::npos || ::stat(c.c_str(), &st) != 0) continue;
    if (c.has_parent_path() && same_components(c.parent_path(), app_data_dir)) continue;
    out.push_back(c);
  }
  return out;
}

std::size_t import_legacy_workspaces(Db& db, const std::filesystem::path& legacy_file) {
  Conn legacy;
  if (sqlite3_open_v2(legacy_file.c_str(), &legacy.c, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
                      nullptr) != SQLITE_OK) {
    return 0;
  }
  sqlite3_busy_timeout(legacy.c, kBusyTimeoutMs);
  auto select = sql::Stmt::prepare(legacy.c, "SELECT id, path, name, last_opened_at FROM workspaces");
  if (!select) return 0;

  std::size_t applied = 0;
  db.with_conn([&](sqlite3* conn) {
    for (;;) {
      auto row = select->step();
      if (!row || !*row) break;
      auto id = select->text(0);
      auto path = select->text(1);
      auto name = select->text(2);
      auto at = select->i64(3);
      // A row with a NULL or wrongly typed column is skipped and the import goes on, whereas a
      // failed step above ends it with the rows applied so far.
      if (!id || !path || !name || !at) continue;
      // A path this application already knows keeps the name it has here: the user may
      // have renamed it since, and the older database must not undo that at every start.
      auto up = sql::Stmt::prepare(conn,
                                   "INSERT INTO workspaces (id, path, name, last_opened_at) VALUES (?1, ?2, ?3, ?4) "
                                   "ON CONFLICT(path) DO UPDATE SET "
                                   "last_opened_at = MAX(workspaces.last_opened_at, excluded.last_opened_at)");
      if (!up) continue;
      if (!up->bind_text(1, *id) || !up->bind_text(2, *path) || !up->bind_text(3, *name) || !up->bind_i64(4, *at))
        continue;
      // Counts updates of known paths as well as new rows.
      if (up->run()) ++applied;
    }
  });
  return applied;
}

// One run of the opener, shared by the thread running it and those waiting for it. The result
// means something once done is true; both are guarded by the slot's mutex.
struct DbSlot::Attempt {
  bool done = false;
  std::expected<std::shared_ptr<Db>, std::string> result = std::unexpected(std::string());
};

bool DbSlot::manage(std::shared_ptr<Db> value) {
  std::lock_guard lk(mu_);
  if (value_) return false;
  value_ = std::move(value);
  return true;
}

std::shared_ptr<Db> DbSlot::get() const {
  std::lock_guard lk(mu_);
  return value_;
}

void DbSlot::set_opener(Opener opener) {
  std::lock_guard lk(mu_);
  opener_ = std::move(opener);
}

// Returns the stored handle, joins an open already under way, or starts one. The opener runs with
// the mutex released, so get() and manage() are not held up by a slow open, and running_ keeps a
// second caller from opening the file at the same time. Waiters hold their own reference to the
// attempt, so they can read it after running_ is cleared.
std::expected<std::shared_ptr<Db>, std::string> DbSlot::need() {
  std::unique_lock lk(mu_);
  if (value_) return value_;
  if (!opener_) return std::unexpected(std::string());
  if (auto joined = running_) {
    cv_.wait(lk, [&] { return joined->done; });
    return joined->result;
  }
  auto attempt = std::make_shared<Attempt>();
  running_ = attempt;
  Opener open = opener_;
  lk.unlock();
  auto result = open();
  lk.lock();
  // manage() may have stored a handle while the lock was released. That one wins, even over a
  // failed open, so all callers share one store.
  if (result && !value_) value_ = *result;
  attempt->result = value_ ? std::expected<std::shared_ptr<Db>, std::string>(value_) : std::move(result);
  attempt->done = true;
  running_.reset();
  cv_.notify_all();
  return attempt->result;
}

namespace db {
namespace {

std::expected<std::shared_ptr<Db>, std::string> open_app_db(const AppHandle& app) {
  auto dir = app.app_data_dir();
  if (!dir) return std::unexpected("app_data_dir: " + dir.error());
  std::filesystem::path file = *dir / kDbFileName;
  auto opened = Db::open(file);
  if (!opened) return std::unexpected("open db " + file.string() + ": " + db_error_string(opened.error()));

  // The root folder is its own parent and has no sibling folder to look in.
  if (dir->has_parent_path() && dir->parent_path() != *dir) {
    std::filesystem::path legacy = dir->parent_path() / kLegacyIdentifier / kDbFileName;
    // The import count is ignored: a missing or unreadable legacy file does not fail the open.
    for (const auto& f : legacy_db_candidates({legacy}, *dir)) import_legacy_workspaces(**opened, f);
  }
  return std::shared_ptr<Db>(std::move(*opened));
}

}  // namespace

std::expected<void, std::string> init(AppState& state) {
  // A lock that is let go of later, or a data folder mended while the window is open, must
  // not leave the store missing for the whole run: the commands that need it try again.
  state.db.set_opener([&app = state.app] { return open_app_db(app); });
  auto db = state.db.need();
  if (!db) return std::unexpected(db.error());
  return {};
}

}  // namespace db

void app_setup_db(AppState& state) {
  if (auto r = db::init(state); !r) {
    std::string line = std::string(kDbInitFailedPrefix) + r.error() + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  }
}

}  // namespace corvel::app
