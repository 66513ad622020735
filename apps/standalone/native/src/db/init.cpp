#include <corvel/app/db_init.hpp>

#include <corvel/base/paths.hpp>

#include "sqlite_util.hpp"

#include <sys/stat.h>

#include <cstdio>
#include <iostream>

namespace corvel::app {
namespace {

bool same_components(const std::filesystem::path& a, const std::filesystem::path& b) {
  auto ia = a.begin(), ib = b.begin();
  for (; ia != a.end() && ib != b.end(); ++ia, ++ib) {
    if (*ia != *ib) return false;
  }
  return ia == a.end() && ib == b.end();
}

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
      if (up->run()) ++applied;
    }
  });
  return applied;
}

namespace db {

std::expected<void, std::string> init(AppState& state) {
  auto dir = state.app.app_data_dir();
  if (!dir) return std::unexpected("app_data_dir: " + dir.error());
  std::filesystem::path file = *dir / kDbFileName;
  auto opened = Db::open(file);
  if (!opened) return std::unexpected("open db " + file.string() + ": " + db_error_string(opened.error()));

  if (dir->has_parent_path() && dir->parent_path() != *dir) {
    std::filesystem::path legacy = dir->parent_path() / kLegacyIdentifier / kDbFileName;
    for (const auto& f : legacy_db_candidates({legacy}, *dir)) import_legacy_workspaces(**opened, f);
  }
  state.db.manage(std::shared_ptr<Db>(std::move(*opened)));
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
